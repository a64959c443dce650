#include "store/list_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <variant>

namespace tvf {

namespace {

// Space set aside ahead of the entries, so that a full disk still takes the
// next few hundred acknowledged changes.
constexpr uint64_t kReserve = 256 * 1024;

void syncFolderOf(const std::string& path) {
    std::string dir = std::filesystem::path(path).parent_path().string();
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// 0 once all of `data` is written at `at`, else the system's error number. A
// write that takes nothing without an error counts as an I/O error, so that
// a stale errno never reads as success.
int writeAll(int fd, const char* data, size_t size, uint64_t at) {
    while (size > 0) {
        ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno != 0 ? errno : EIO;
        if (n == 0) return EIO;
        data += n;
        size -= static_cast<size_t>(n);
        at += static_cast<uint64_t>(n);
    }
    return 0;
}

int syncData(int fd) {
    return ::fdatasync(fd) == 0 ? 0 : (errno != 0 ? errno : EIO);
}

// The whole file behind `fd`, or the system's error number.
std::variant<std::string, int> readAll(int fd) {
    std::string text;
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno != 0 ? errno : EIO;
        if (n == 0) return text;
        text.append(buf, static_cast<size_t>(n));
    }
}

Error cantRead(int err, const std::string& path) {
    return Error::fromErrno(err, "can't read the download list's journal " + path);
}

Error cantWrite(int err, const std::string& path) {
    return Error::fromErrno(err, "can't write the download list's journal " + path);
}

// The entries' text: what lies before the first NUL of the reserved space.
std::string_view usedPart(std::string_view text) {
    return text.substr(0, std::min(text.find('\0'), text.size()));
}

std::vector<Json> parseEntries(std::string_view text, uint64_t afterSeq) {
    std::vector<Json> entries;
    std::string_view used = usedPart(text);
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

Result<void> ListJournal::openLocked() {
    if (fd_ >= 0) return {};
    std::error_code ec;
    bool existed = std::filesystem::exists(path_, ec);
    // The user's downloads are personal: the journal is theirs alone, also
    // when an earlier version made it readable for everyone.
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return cantWrite(errno, path_);
    (void)::fchmod(fd, 0600);
    // Where the next entry goes follows from what the file holds: one that
    // cannot be read is left alone rather than written over from the start.
    auto text = readAll(fd);
    if (auto* err = std::get_if<int>(&text)) {
        ::close(fd);
        return cantRead(*err, path_);
    }
    const std::string& held = std::get<std::string>(text);
    std::string_view used = usedPart(held);
    size_t lastLine = used.rfind('\n');
    end_ = lastLine == std::string_view::npos ? 0 : lastLine + 1;
    reserved_ = held.size();
    // What follows the last whole entry is a write cut short: cleared, so
    // that it never joins a later entry.
    if (reserved_ > end_) {
        std::string zeros(reserved_ - end_, '\0');
        int err = writeAll(fd, zeros.data(), zeros.size(), end_);
        if (err == 0) err = syncData(fd);
        if (err != 0) {
            ::close(fd);
            return cantWrite(err, path_);
        }
    }
    if (!existed) syncFolderOf(path_);
    fd_ = fd;
    return {};
}

Result<void> ListJournal::writeLocked(const std::string& text) {
    uint64_t need = end_ + text.size();
    if (need > reserved_) {
        uint64_t size = need + kReserve;
        int err = ::posix_fallocate(fd_, 0, static_cast<off_t>(size));
        if (err != 0) return cantWrite(err, path_);
        reserved_ = size;
    }
    int err = writeAll(fd_, text.data(), text.size(), end_);
    if (err == 0) err = syncData(fd_);
    if (err != 0) return cantWrite(err, path_);
    end_ = need;
    return {};
}

Result<void> ListJournal::append(std::vector<Json> entries) {
    std::lock_guard lock(mutex_);
    for (Json& e : entries) {
        e["seq"] = ++seq_;
        unwritten_.push_back(toJsonStr(e) + "\n");
    }
    if (unwritten_.empty()) return {};
    std::string text;
    for (const auto& line : unwritten_) text += line;
    if (auto opened = openLocked(); !opened) return opened;
    if (auto written = writeLocked(text); !written) return written;
    unwritten_.clear();
    return {};
}

Result<void> ListJournal::dropUpTo(uint64_t seq) {
    std::lock_guard lock(mutex_);
    // The entries the list file does not hold yet stay, those not written
    // yet included. A journal that cannot be read stays as it is.
    auto held = read(path_, seq);
    if (!held) return held.error();
    std::string keep;
    for (const Json& e : *held) keep += toJsonStr(e) + "\n";
    for (const auto& line : unwritten_) {
        Json e = Json::parse(line, nullptr, false);
        if (e.is_object() && e.value("seq", uint64_t{0}) > seq) keep += line;
    }
    std::string tmp = path_ + ".new";
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return cantWrite(errno, tmp);
    uint64_t size = keep.size() + kReserve;
    int err = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    if (err == 0) err = writeAll(fd, keep.data(), keep.size(), 0);
    if (err == 0 && ::fsync(fd) != 0) err = errno != 0 ? errno : EIO;
    if (err == 0 && ::rename(tmp.c_str(), path_.c_str()) != 0) err = errno != 0 ? errno : EIO;
    if (err != 0) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return cantWrite(err, path_);
    }
    syncFolderOf(path_);
    unwritten_.clear();
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    end_ = keep.size();
    reserved_ = size;
    return {};
}

Result<std::vector<Json>> ListJournal::read(const std::string& path, uint64_t afterSeq) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::vector<Json>{};
        return cantRead(errno, path);
    }
    auto text = readAll(fd);
    ::close(fd);
    if (auto* err = std::get_if<int>(&text)) return cantRead(*err, path);
    return parseEntries(std::get<std::string>(text), afterSeq);
}

}  // namespace tvf
