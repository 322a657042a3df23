/*
 * Reads how an update should treat replies and an early erase end from two environment variables.
 * begin_update stores the result in the job before the worker thread starts.
 */
#include "update/update_settings.h"

#include <string>

#include "platform/environment.h"

namespace update {

EarlyEraseEnd default_early_erase_end(ReplyWait wait) {
    return wait == ReplyWait::end ? EarlyEraseEnd::fail : EarlyEraseEnd::pass;
}

UpdateSettings settings_from_environment() {
    UpdateSettings settings;
    // The match is exact: "END" gives full.
    settings.reply_wait = platform::environment_setting("OSTRANA_REPLY_WAIT") == "end" ? ReplyWait::end
                                                                                       : ReplyWait::full;
    const std::string early = platform::environment_setting("OSTRANA_ERASE_EARLY_END");
    // Needs reply_wait set above: with `end` there and other text here, this gives fail.
    settings.early_erase_end = early == "pass"   ? EarlyEraseEnd::pass
                               : early == "fail" ? EarlyEraseEnd::fail
                                                 : default_early_erase_end(settings.reply_wait);
    return settings;
}

}  // namespace update
