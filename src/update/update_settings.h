// How an update reads the loader's replies and what an erase that ends early means: chosen by
// the environment at each start_update (include/ostrana.h), the documented defaults otherwise.
#pragma once

namespace update {

// `full`: each reply is read to its count or its read's time-out. `end`: each reply is read to
// the length of this loader's first reply of its kind, and every byte from the loader must
// belong to a reply (update/reply_reader.h).
enum class ReplyWait { full, end };

// A failed reply to the erase of a sector from G to J: the erase ends there as a success (a
// part without those sectors), or the update fails.
enum class EarlyEraseEnd { pass, fail };

struct UpdateSettings {
    ReplyWait reply_wait = ReplyWait::full;
    EarlyEraseEnd early_erase_end = EarlyEraseEnd::pass;
};

// The default of the early erase end follows the reply wait: `end` never lets a flash that
// may differ from the image pass.
EarlyEraseEnd default_early_erase_end(ReplyWait wait);

// OSTRANA_REPLY_WAIT ("end" or "full"; anything else is full) and OSTRANA_ERASE_EARLY_END
// ("pass" or "fail"; anything else is the default for the wait).
UpdateSettings settings_from_environment();

}  // namespace update
