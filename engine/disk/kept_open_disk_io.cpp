#include "engine/disk/kept_open_disk_io.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/disk_observer.hpp>
#include <libtorrent/download_priority.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/posix_disk_io.hpp>

#include <unistd.h>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "engine/disk/open_files.h"

namespace tvf::disk {

namespace lt = libtorrent;

namespace {

// Enough for a few busy torrents with many files each; far below the
// descriptor limit the sockets need.
constexpr size_t kOpenFileLimit = 48;
// The write queue: above max_queued_disk_bytes (at least 1 MiB) peers stop
// reading; above twice that the network thread waits. Every queued block is a
// 16 KiB copy, so this bounds the memory a fast peer can make us hold.
constexpr int kMinQueuedBytes = 1024 * 1024;
constexpr int kHardCapFactor = 2;
constexpr int kBlock = lt::default_block_size;

lt::error_code errnoCode(int e) {
    return lt::error_code(e, lt::generic_category());
}

// What this back-end knows of one torrent's files. Touched by the disk
// thread only, once made.
struct Storage {
    uint64_t id = 0;
    // The torrent (it owns `orig`); held by every job while it runs.
    std::weak_ptr<void> owner;
    const lt::file_storage* orig = nullptr;
    // A copy once files are renamed (or when libtorrent hands one over).
    std::unique_ptr<lt::file_storage> mapped;
    std::string savePath;
    lt::aux::vector<lt::download_priority_t, lt::file_index_t> priorities;
    bool anyUnwanted = false;
    // Blocks whose write failed (a full disk), by piece, until written again.
    // libtorrent asks for a piece's hash as soon as its last block is handed
    // over, before that block's write has run. The hash of a piece with a lost
    // block is answered "aborted", which libtorrent passes over: the write's
    // error already held the torrent back (upload mode) and put the block up
    // to be fetched again. Reading the short file instead would stop the
    // torrent on "file too short"; hashing what is there would count against
    // the peers that sent the piece.
    std::set<std::pair<lt::piece_index_t, int>> lostBlocks;  // (piece, offset)

    void noteWrite(lt::piece_index_t piece, int offset, bool failed) {
        if (failed)
            lostBlocks.emplace(piece, offset);
        else
            lostBlocks.erase({piece, offset});
    }
    // "Aborted" when a block in [offset, offset + length) of the piece is lost.
    lt::storage_error lostBlock(lt::piece_index_t piece, int offset, int length) const {
        auto b = lostBlocks.lower_bound({piece, offset});
        if (b == lostBlocks.end() || b->first != piece || b->second >= offset + length) return {};
        return lt::storage_error(boost::asio::error::operation_aborted, lt::operation_t::file_read);
    }

    const lt::file_storage& files() const { return mapped ? *mapped : *orig; }

    // Pad files have priority 0 too, but never use the part file.
    void setPriorities(const lt::aux::vector<lt::download_priority_t, lt::file_index_t>& p) {
        priorities = p;
        anyUnwanted = false;
        const lt::file_storage& fs = files();
        for (lt::file_index_t i(0); i < p.end_index() && i < fs.end_file(); ++i)
            if (p[i] == lt::dont_download && !fs.pad_file_at(i)) anyUnwanted = true;
    }

    // Blocks of unwanted files may live in the part file, which only the
    // inner back-end knows about.
    bool touchesUnwanted(lt::piece_index_t piece, int offset, int length) const {
        if (!anyUnwanted) return false;
        const lt::file_storage& fs = files();
        for (const lt::file_slice& s : fs.map_block(piece, offset, length)) {
            if (fs.pad_file_at(s.file_index)) continue;
            if (s.file_index < priorities.end_index() &&
                priorities[s.file_index] == lt::dont_download)
                return true;
        }
        return false;
    }
};

class KeptOpenDiskIO final : public lt::disk_interface, public lt::buffer_allocator_interface {
  public:
    KeptOpenDiskIO(lt::io_context& ioc, const lt::settings_interface& settings,
                   lt::counters& counters)
        : ioc_(ioc),
          settings_(settings),
          inner_(lt::posix_disk_io_constructor(innerIoc_, settings, counters)),
          thread_([this] { run(); }) {}

    ~KeptOpenDiskIO() override {
        stop();
        std::lock_guard lock(innerMutex_);
        innerHolders_.clear();
    }

    lt::storage_holder new_torrent(const lt::storage_params& p,
                                   const std::shared_ptr<void>& torrent) override {
        auto st = std::make_shared<Storage>();
        st->owner = torrent;
        st->orig = &p.files;
        if (p.mapped_files) st->mapped = std::make_unique<lt::file_storage>(*p.mapped_files);
        st->savePath = p.path;
        st->setPriorities(p.priorities);

        std::lock_guard lock(innerMutex_);
        lt::storage_holder inner = inner_->new_torrent(p, torrent);
        const lt::storage_index_t idx = inner;
        const size_t slot = static_cast<size_t>(static_cast<int>(idx));
        std::lock_guard lock2(storagesMutex_);
        st->id = ++lastId_;
        if (storages_.size() <= slot) {
            storages_.resize(slot + 1);
            innerHolders_.resize(slot + 1);
        }
        storages_[slot] = std::move(st);
        innerHolders_[slot] = std::move(inner);
        return lt::storage_holder(idx, *this);
    }

    void remove_torrent(lt::storage_index_t idx) override {
        const size_t slot = static_cast<size_t>(static_cast<int>(idx));
        enqueue([this, slot] {
            std::shared_ptr<Storage> st;
            {
                std::lock_guard lock(storagesMutex_);
                st = std::move(storages_[slot]);
            }
            if (st) files_.close(st->id);
            // Frees the slot in the inner back-end: only now may it be reused.
            std::lock_guard lock(innerMutex_);
            innerHolders_[slot].reset();
        });
    }

    void async_read(lt::storage_index_t idx, const lt::peer_request& r,
                    std::function<void(lt::disk_buffer_holder, const lt::storage_error&)> handler,
                    lt::disk_job_flags_t flags) override {
        auto st = storage(idx);
        enqueue([this, idx, r, flags, st, owner = st->owner.lock(),
                 h = std::move(handler)]() mutable {
            if (st->touchesUnwanted(r.piece, r.start, r.length)) {
                withInner([&](lt::disk_interface& in) {
                    in.async_read(idx, r, relay(std::move(h), std::move(owner)), flags);
                });
                return;
            }
            lt::storage_error err;
            char* buf = static_cast<char*>(std::malloc(static_cast<size_t>(std::max(r.length, 1))));
            if (!buf) {
                err.ec = lt::errors::no_memory;
                err.operation = lt::operation_t::alloc_cache_piece;
            } else {
                transfer(*st, r.piece, r.start, buf, r.length, false, err);
            }
            lt::disk_buffer_holder holder(*this, buf, buf ? r.length : 0);
            post(ioc_, [h = std::move(h), holder = std::move(holder), err,
                        o = std::move(owner)]() mutable { h(std::move(holder), err); });
        });
    }

    bool async_write(lt::storage_index_t idx, const lt::peer_request& r, const char* buf,
                     std::shared_ptr<lt::disk_observer> o,
                     std::function<void(const lt::storage_error&)> handler,
                     lt::disk_job_flags_t flags) override {
        auto st = storage(idx);
        // libtorrent's buffer is gone once this returns.
        std::shared_ptr<char> copy(
            static_cast<char*>(std::malloc(static_cast<size_t>(std::max(r.length, 1)))),
            &std::free);
        if (!copy) {
            lt::storage_error err(lt::errors::no_memory, lt::operation_t::alloc_cache_piece);
            post(ioc_, [h = std::move(handler), err] { h(err); });
            return false;
        }
        std::memcpy(copy.get(), buf, static_cast<size_t>(r.length));
        enqueue([this, idx, r, flags, st, owner = st->owner.lock(), h = std::move(handler),
                 copy = std::move(copy)]() mutable {
            if (st->touchesUnwanted(r.piece, r.start, r.length)) {
                withInner([&](lt::disk_interface& in) {
                    in.async_write(idx, r, copy.get(), nullptr,
                                   relay(std::move(h), std::move(owner)), flags);
                });
            } else {
                lt::storage_error err;
                transfer(*st, r.piece, r.start, copy.get(), r.length, true, err);
                st->noteWrite(r.piece, r.start, bool(err));
                post(ioc_, [h = std::move(h), err, o = std::move(owner)] { h(err); });
            }
            copy.reset();
            written(r.length);
        });
        const int limit =
            std::max(kMinQueuedBytes, settings_.get_int(lt::settings_pack::max_queued_disk_bytes));
        std::unique_lock lock(queueMutex_);
        queuedBytes_ += r.length;
        queueLimit_ = limit;
        if (queuedBytes_ <= limit) return false;
        // Full: the peer stops reading from its socket until on_disk().
        if (o) waiting_.push_back(std::move(o));
        // Peers still hand over what they had received; past a hard cap the
        // network thread waits for the disk, as libtorrent's plain-file
        // back-end always does, so memory stays bounded.
        if (queuedBytes_ > kHardCapFactor * limit) {
            room_.wait(lock, [this] { return queuedBytes_ <= queueLimit_ || stopping_; });
        }
        return true;
    }

    void async_hash(
        lt::storage_index_t idx, lt::piece_index_t piece, lt::span<lt::sha256_hash> v2,
        lt::disk_job_flags_t flags,
        std::function<void(lt::piece_index_t, const lt::sha1_hash&, const lt::storage_error&)>
            handler) override {
        auto st = storage(idx);
        enqueue([this, idx, piece, v2, flags, st, owner = st->owner.lock(),
                 h = std::move(handler)]() mutable {
            if (st->touchesUnwanted(piece, 0, st->files().piece_size(piece))) {
                withInner([&](lt::disk_interface& in) {
                    in.async_hash(idx, piece, v2, flags, relay(std::move(h), std::move(owner)));
                });
                return;
            }
            lt::storage_error err = st->lostBlock(piece, 0, st->files().piece_size(piece));
            const lt::sha1_hash hash =
                err ? lt::sha1_hash() : hashPiece(*st, piece, v2, flags, err);
            post(ioc_, [h = std::move(h), piece, hash, err, o = std::move(owner)] {
                h(piece, hash, err);
            });
        });
    }

    void async_hash2(
        lt::storage_index_t idx, lt::piece_index_t piece, int offset, lt::disk_job_flags_t flags,
        std::function<void(lt::piece_index_t, const lt::sha256_hash&, const lt::storage_error&)>
            handler) override {
        auto st = storage(idx);
        enqueue([this, idx, piece, offset, flags, st, owner = st->owner.lock(),
                 h = std::move(handler)]() mutable {
            const int length = std::min(kBlock, st->files().piece_size2(piece) - offset);
            if (st->touchesUnwanted(piece, offset, length)) {
                withInner([&](lt::disk_interface& in) {
                    in.async_hash2(idx, piece, offset, flags,
                                   relay(std::move(h), std::move(owner)));
                });
                return;
            }
            lt::storage_error err = st->lostBlock(piece, offset, length);
            lt::hasher256 hasher;
            const int n = err ? 0 : transfer(*st, piece, offset, block_, length, false, err);
            if (n > 0) hasher.update(block_, n);
            const lt::sha256_hash hash = hasher.final();
            post(ioc_, [h = std::move(h), piece, hash, err, o = std::move(owner)] {
                h(piece, hash, err);
            });
        });
    }

    void async_move_storage(
        lt::storage_index_t idx, std::string path, lt::move_flags_t flags,
        std::function<void(lt::status_t, const std::string&, const lt::storage_error&)> handler)
        override {
        auto st = storage(idx);
        enqueue([this, idx, path = std::move(path), flags, st, owner = st->owner.lock(),
                 h = std::move(handler)]() mutable {
            files_.close(st->id);
            auto relayed = relay(std::move(h), std::move(owner));
            withInner([&](lt::disk_interface& in) {
                // The inner back-end answers with the save path it ends up with.
                in.async_move_storage(
                    idx, std::move(path), flags,
                    [st, relayed = std::move(relayed)](lt::status_t s, const std::string& p,
                                                       const lt::storage_error& e) mutable {
                        st->savePath = p;
                        relayed(s, p, e);
                    });
            });
        });
    }

    void async_release_files(lt::storage_index_t idx, std::function<void()> handler) override {
        auto st = storage(idx);
        enqueue([this, idx, st, h = std::move(handler)]() mutable {
            files_.close(st->id);
            withInner([&](lt::disk_interface& in) {
                in.async_release_files(idx, h ? relay(std::move(h)) : std::function<void()>());
            });
        });
    }

    void async_check_files(
        lt::storage_index_t idx, const lt::add_torrent_params* resume,
        lt::aux::vector<std::string, lt::file_index_t> links,
        std::function<void(lt::status_t, const lt::storage_error&)> handler) override {
        auto st = storage(idx);
        enqueue([this, idx, resume, links = std::move(links), st, owner = st->owner.lock(),
                 h = std::move(handler)]() mutable {
            files_.close(st->id);
            // A check reads what is on disk; a lost block is just missing.
            st->lostBlocks.clear();
            withInner([&](lt::disk_interface& in) {
                // Drops what the inner back-end remembers of file sizes: the
                // writes went past it.
                in.async_release_files(idx, {});
                in.async_check_files(idx, resume, std::move(links),
                                     relay(std::move(h), std::move(owner)));
            });
        });
    }

    void async_stop_torrent(lt::storage_index_t idx, std::function<void()> handler) override {
        auto st = storage(idx);
        enqueue([this, idx, st, h = std::move(handler)]() mutable {
            files_.close(st->id);
            withInner([&](lt::disk_interface& in) {
                in.async_release_files(idx, {});
                in.async_stop_torrent(idx, h ? relay(std::move(h)) : std::function<void()>());
            });
        });
    }

    void async_rename_file(
        lt::storage_index_t idx, lt::file_index_t file, std::string name,
        std::function<void(const std::string&, lt::file_index_t, const lt::storage_error&)> handler)
        override {
        auto st = storage(idx);
        enqueue([this, idx, file, name = std::move(name), st, owner = st->owner.lock(),
                 h = std::move(handler)]() mutable {
            files_.close(st->id, static_cast<int>(file));
            auto relayed = relay(std::move(h), std::move(owner));
            withInner([&](lt::disk_interface& in) {
                in.async_rename_file(
                    idx, file, std::move(name),
                    [st, relayed = std::move(relayed)](const std::string& n, lt::file_index_t f,
                                                       const lt::storage_error& e) mutable {
                        if (!e && f >= lt::file_index_t(0) && f < st->files().end_file()) {
                            if (!st->mapped)
                                st->mapped = std::make_unique<lt::file_storage>(st->files());
                            st->mapped->rename_file(f, n);
                        }
                        relayed(n, f, e);
                    });
            });
        });
    }

    void async_delete_files(lt::storage_index_t idx, lt::remove_flags_t options,
                            std::function<void(const lt::storage_error&)> handler) override {
        auto st = storage(idx);
        enqueue(
            [this, idx, options, st, owner = st->owner.lock(), h = std::move(handler)]() mutable {
                files_.close(st->id);
                withInner([&](lt::disk_interface& in) {
                    in.async_delete_files(idx, options, relay(std::move(h), std::move(owner)));
                });
            });
    }

    void async_set_file_priority(
        lt::storage_index_t idx, lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio,
        std::function<void(const lt::storage_error&,
                           lt::aux::vector<lt::download_priority_t, lt::file_index_t>)>
            handler) override {
        auto st = storage(idx);
        enqueue([this, idx, prio = std::move(prio), st, owner = st->owner.lock(),
                 h = std::move(handler)]() mutable {
            // Moving a file's blocks out of the part file writes the file.
            files_.close(st->id);
            auto relayed = relay(std::move(h), std::move(owner));
            withInner([&](lt::disk_interface& in) {
                in.async_set_file_priority(
                    idx, std::move(prio),
                    [st, relayed = std::move(relayed)](
                        const lt::storage_error& e,
                        lt::aux::vector<lt::download_priority_t, lt::file_index_t> p) mutable {
                        // What the inner back-end now uses (the old ones on failure).
                        st->setPriorities(p);
                        relayed(e, std::move(p));
                    });
            });
        });
    }

    void async_clear_piece(lt::storage_index_t, lt::piece_index_t piece,
                           std::function<void(lt::piece_index_t)> handler) override {
        // Answered after every write queued before it.
        enqueue([this, piece, h = std::move(handler)]() mutable {
            post(ioc_, [h = std::move(h), piece] { h(piece); });
        });
    }

    void update_stats_counters(lt::counters&) const override {}
    std::vector<lt::open_file_state> get_status(lt::storage_index_t) const override { return {}; }
    void submit_jobs() override {}

    // Nothing here depends on settings beyond what is read per write. The
    // inner back-end read its settings when made; they only size its buffer
    // pool, which serves just the blocks of unwanted files.
    void settings_updated() override {}

    void abort(bool wait) override {
        if (wait) stop();
    }

    void free_disk_buffer(char* b) override { std::free(b); }

  private:
    std::shared_ptr<Storage> storage(lt::storage_index_t idx) {
        std::lock_guard lock(storagesMutex_);
        return storages_[static_cast<size_t>(static_cast<int>(idx))];
    }

    void enqueue(std::function<void()> job) {
        // The network thread keeps running until every queued job has posted
        // its answer: a session shutting down waits for the disk.
        auto work = boost::asio::prefer(ioc_.get_executor(),
                                        boost::asio::execution::outstanding_work.tracked);
        {
            std::lock_guard lock(queueMutex_);
            jobs_.push_back([work = std::move(work), job = std::move(job)] { job(); });
        }
        wake_.notify_one();
    }

    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(queueMutex_);
                wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) break;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
        files_.closeAll();
    }

    // Finishes the queued jobs and ends the disk thread.
    void stop() {
        {
            std::lock_guard lock(queueMutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

    // A queued write is done: once the queue is down to half, peers waiting
    // for room read from their sockets again.
    void written(int length) {
        std::vector<std::shared_ptr<lt::disk_observer>> wake;
        {
            std::lock_guard lock(queueMutex_);
            queuedBytes_ -= length;
            if (queuedBytes_ <= queueLimit_) room_.notify_all();
            if (waiting_.empty() || queuedBytes_ > queueLimit_ / 2) return;
            wake.swap(waiting_);
        }
        post(ioc_, [wake = std::move(wake)] {
            for (const auto& o : wake) o->on_disk();
        });
    }

    // Runs a call on the inner back-end; the handlers it posts run here, on
    // the disk thread, so results (a new save path, a renamed file) are known
    // before the next job.
    template <class F>
    void withInner(F&& f) {
        std::lock_guard lock(innerMutex_);
        f(*inner_);
        innerIoc_.restart();
        innerIoc_.poll();
    }

    // A handler for the inner back-end that hands the result on to the
    // network thread (and lets go of the torrent there).
    template <class... A>
    std::function<void(A...)> relay(std::function<void(A...)> h, std::shared_ptr<void> owner = {}) {
        return [this, h = std::move(h), owner = std::move(owner)](A... a) mutable {
            post(ioc_, [h = std::move(h), o = std::move(owner),
                        ... args = std::decay_t<A>(std::forward<A>(a))]() mutable {
                h(std::move(args)...);
            });
        };
    }

    // Reads or writes `length` bytes at `offset` in `piece`, across files.
    // Pad files read as zeros and take writes as no-ops. The number of bytes
    // done; -1 with `err` set the way libtorrent's own back-end sets it.
    int transfer(Storage& st, lt::piece_index_t piece, int offset, char* buf, int length,
                 bool write, lt::storage_error& err) {
        const lt::file_storage& fs = st.files();
        int done = 0;
        for (const lt::file_slice& s : fs.map_block(piece, offset, length)) {
            char* p = buf + done;
            const auto size = static_cast<size_t>(s.size);
            if (fs.pad_file_at(s.file_index)) {
                if (!write) std::memset(p, 0, size);
                done += static_cast<int>(size);
                continue;
            }
            const int file = static_cast<int>(s.file_index);
            int fd = files_.find(st.id, file, write);
            if (fd < 0) {
                OpenFiles::Failure failure;
                fd = files_.open(st.id, file, fs.file_path(s.file_index, st.savePath), write,
                                 failure);
                if (fd < 0) {
                    err.ec = errnoCode(failure.error);
                    err.file(s.file_index);
                    err.operation =
                        failure.makingFolder ? lt::operation_t::mkdir : lt::operation_t::file_open;
                    return -1;
                }
            }
            size_t left = size;
            off_t at = static_cast<off_t>(s.offset);
            while (left > 0) {
                const ssize_t n = write ? ::pwrite(fd, p, left, at) : ::pread(fd, p, left, at);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    // A short file reads as far as it goes.
                    if (n == 0 && !write && left < size) return done;
                    err.ec = n < 0 ? errnoCode(errno)
                                   : lt::error_code(lt::errors::file_too_short,
                                                    lt::libtorrent_category());
                    err.file(s.file_index);
                    err.operation =
                        write ? lt::operation_t::file_write : lt::operation_t::file_read;
                    return -1;
                }
                p += n;
                at += n;
                left -= static_cast<size_t>(n);
                done += static_cast<int>(n);
            }
        }
        return done;
    }

    // SHA-1 of the piece (when asked for) and the SHA-256 of each of its v2
    // blocks into `v2`, read block by block.
    lt::sha1_hash hashPiece(Storage& st, lt::piece_index_t piece, lt::span<lt::sha256_hash> v2,
                            lt::disk_job_flags_t flags, lt::storage_error& err) {
        const bool v1 = bool(flags & lt::disk_interface::v1_hash);
        const bool wantV2 = !v2.empty();
        const int size1 = v1 ? st.files().piece_size(piece) : 0;
        const int size2 = wantV2 ? st.orig->piece_size2(piece) : 0;
        const int blocks1 = v1 ? (size1 + kBlock - 1) / kBlock : 0;
        const int blocks2 = wantV2 ? st.orig->blocks_in_piece2(piece) : 0;
        lt::hasher sha1;
        for (int i = 0, offset = 0; i < std::max(blocks1, blocks2); ++i, offset += kBlock) {
            const int len1 = v1 ? std::min(kBlock, size1 - offset) : 0;
            const int len2 = i < blocks2 ? std::min(kBlock, size2 - offset) : 0;
            const int n = transfer(st, piece, offset, block_, std::max(len1, len2), false, err);
            if (n <= 0) break;
            if (v1 && len1 > 0) sha1.update(block_, std::min(n, len1));
            if (i < blocks2) v2[i] = lt::hasher256(block_, std::min(n, len2)).final();
        }
        return v1 ? sha1.final() : lt::sha1_hash();
    }

    lt::io_context& ioc_;
    const lt::settings_interface& settings_;
    // The inner back-end posts its answers here; the disk thread runs them.
    lt::io_context innerIoc_;
    std::unique_ptr<lt::disk_interface> inner_;
    std::mutex innerMutex_;
    // Per storage index: ours and the inner back-end's hold on it.
    std::mutex storagesMutex_;
    std::vector<std::shared_ptr<Storage>> storages_;
    std::vector<lt::storage_holder> innerHolders_;
    uint64_t lastId_ = 0;

    std::mutex queueMutex_;
    std::condition_variable wake_;
    std::condition_variable room_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    int queuedBytes_ = 0;
    int queueLimit_ = kMinQueuedBytes;
    std::vector<std::shared_ptr<lt::disk_observer>> waiting_;

    // Disk thread only.
    OpenFiles files_{kOpenFileLimit};
    char block_[kBlock];
    std::thread thread_;
};

}  // namespace

std::unique_ptr<lt::disk_interface> keptOpenDiskIOConstructor(
    lt::io_context& ioc, const lt::settings_interface& settings, lt::counters& counters) {
    return std::make_unique<KeptOpenDiskIO>(ioc, settings, counters);
}

}  // namespace tvf::disk
