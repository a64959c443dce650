#include "store/list_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/dir_utils.h"

namespace tvf {

namespace {

// Space set aside ahead of the entries, so that a full disk still takes the
// next few hundred acknowledged changes.
constexpr uint64_t kReserve = 256 * 1024;

std::string reasonOf(int err) {
    return std::system_category().message(err);
}

void syncFolderOf(const std::string& path) {
    std::string dir = std::filesystem::path(path).parent_path().string();
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool writeAll(int fd, const char* data, size_t size, uint64_t at) {
    while (size > 0) {
        ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
        at += static_cast<uint64_t>(n);
    }
    return true;
}

// The entries' text: what lies before the first NUL of the reserved space.
std::string_view usedPart(std::string_view text) {
    return text.substr(0, std::min(text.find('\0'), text.size()));
}

}  // namespace

ListJournal::ListJournal(std::string path) : path_(std::move(path)) {}

ListJournal::~ListJournal() {
    if (fd_ >= 0) ::close(fd_);
}

uint64_t ListJournal::lastSeq() const {
    std::lock_guard lock(mutex_);
    return seq_;
}

void ListJournal::startAfter(uint64_t seq) {
    std::lock_guard lock(mutex_);
    seq_ = std::max(seq_, seq);
}

bool ListJournal::openLocked(std::string* error) {
    if (fd_ >= 0) return true;
    std::error_code ec;
    bool existed = std::filesystem::exists(path_, ec);
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error) *error = reasonOf(errno);
        return false;
    }
    std::string text = DirUtils::readFile(path_).value_or("");
    std::string_view used = usedPart(text);
    size_t lastLine = used.rfind('\n');
    end_ = lastLine == std::string_view::npos ? 0 : lastLine + 1;
    reserved_ = text.size();
    // What follows the last whole entry is a write cut short: cleared, so
    // that it never joins a later entry.
    if (reserved_ > end_) {
        std::string zeros(reserved_ - end_, '\0');
        if (!writeAll(fd, zeros.data(), zeros.size(), end_) || ::fdatasync(fd) != 0) {
            if (error) *error = reasonOf(errno);
            ::close(fd);
            return false;
        }
    }
    if (!existed) syncFolderOf(path_);
    fd_ = fd;
    return true;
}

bool ListJournal::writeLocked(const std::string& text, std::string* error) {
    uint64_t need = end_ + text.size();
    if (need > reserved_) {
        uint64_t size = need + kReserve;
        int err = ::posix_fallocate(fd_, 0, static_cast<off_t>(size));
        if (err != 0) {
            if (error) *error = reasonOf(err);
            return false;
        }
        reserved_ = size;
    }
    if (!writeAll(fd_, text.data(), text.size(), end_) || ::fdatasync(fd_) != 0) {
        if (error) *error = reasonOf(errno);
        return false;
    }
    end_ = need;
    return true;
}

bool ListJournal::append(std::vector<Json> entries, std::string* error) {
    std::lock_guard lock(mutex_);
    for (Json& e : entries) {
        e["seq"] = ++seq_;
        unwritten_.push_back(toJsonStr(e) + "\n");
    }
    if (unwritten_.empty()) return true;
    std::string text;
    for (const auto& line : unwritten_) text += line;
    if (!openLocked(error) || !writeLocked(text, error)) return false;
    unwritten_.clear();
    return true;
}

bool ListJournal::dropUpTo(uint64_t seq, std::string* error) {
    std::lock_guard lock(mutex_);
    // The entries the list file does not hold yet stay, those not written
    // yet included.
    std::string keep;
    for (const Json& e : read(path_, seq)) keep += toJsonStr(e) + "\n";
    for (const auto& line : unwritten_) {
        Json e = Json::parse(line, nullptr, false);
        if (e.is_object() && e.value("seq", uint64_t{0}) > seq) keep += line;
    }
    std::string tmp = path_ + ".new";
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error) *error = reasonOf(errno);
        return false;
    }
    uint64_t size = keep.size() + kReserve;
    int err = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    if (err == 0 && (!writeAll(fd, keep.data(), keep.size(), 0) || ::fsync(fd) != 0)) err = errno;
    if (err == 0 && ::rename(tmp.c_str(), path_.c_str()) != 0) err = errno;
    if (err != 0) {
        if (error) *error = reasonOf(err);
        ::close(fd);
        ::unlink(tmp.c_str());
        return false;
    }
    syncFolderOf(path_);
    unwritten_.clear();
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    end_ = keep.size();
    reserved_ = size;
    return true;
}

std::vector<Json> ListJournal::read(const std::string& path, uint64_t afterSeq) {
    std::vector<Json> entries;
    auto text = DirUtils::readFile(path);
    if (!text) return entries;
    std::string_view used = usedPart(*text);
    size_t at = 0;
    while (at < used.size()) {
        size_t nl = used.find('\n', at);
        if (nl == std::string_view::npos) break;  // cut short
        Json e = Json::parse(used.substr(at, nl - at), nullptr, false);
        at = nl + 1;
        if (!e.is_object()) continue;
        auto seq = e.find("seq");
        if (seq == e.end() || !seq->is_number_unsigned()) continue;
        if (seq->get<uint64_t>() > afterSeq) entries.push_back(std::move(e));
    }
    return entries;
}

}  // namespace tvf
