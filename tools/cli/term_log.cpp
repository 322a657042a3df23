#include "term_log.h"

#include <utility>

#include "console.h"
#include "term_text.h"

namespace cli {

namespace {
template <typename L>
class Hold {
public:
    explicit Hold(L& lock) : lock_(lock) { lock_.lock(); }
    ~Hold() { lock_.unlock(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    L& lock_;
};
}  // namespace

TermLog::TermLog(std::FILE* file, std::function<double()> now) : file_(file), now_(std::move(now)), lock_(new Lock) {}

TermLog::~TermLog() = default;

void TermLog::arrived(unsigned char byte) {
    Hold<Lock> hold(*lock_);
    const double at = now_();
    if (!run_.empty() && (at - last_at_ > run_gap_seconds || run_.size() == 16)) write_run();
    if (run_.empty()) run_at_ = at;
    run_.push_back(byte);
    last_at_ = at;
}

void TermLog::quiet() {
    Hold<Lock> hold(*lock_);
    write_run();
}

int TermLog::send(const unsigned char* data, int n, const std::function<int(const unsigned char*, int)>& send) {
    Hold<Lock> hold(*lock_);
    const double at = now_();
    write_run();
    const int sent = send(data, n);
    if (sent > 0) write_entry('>', data, static_cast<std::size_t>(sent), at);
    return sent;
}

void TermLog::write_run() {
    write_entry('<', run_.data(), run_.size(), run_at_);
    run_.clear();
}

void TermLog::write_entry(char direction, const unsigned char* data, std::size_t n, double at) {
    if (!file_ || n == 0) return;
    std::fprintf(file_, "%.3f %c %s  \"%s\"\n", at, direction, hex_text(data, n).c_str(),
                 escaped_text(data, n).c_str());
    std::fflush(file_);
}

}  // namespace cli
