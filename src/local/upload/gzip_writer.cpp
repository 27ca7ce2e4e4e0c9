#include "local/upload/gzip_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#define ZLIB_CONST
#include <zlib.h>  // crc32_combine

#include "local/upload/block_deflater.hpp"
#include "platform/files.hpp"
#include "platform/processors.hpp"

namespace wrenlift {
namespace {

// Level 6 in both: libdeflate's takes about 2.5 times less work than
// zlib's; on source trees it comes out under 1 % larger in blocks of the
// default size.
constexpr BlockDeflater::Levels compression_levels{.zlib = 6, .libdeflate = 6};
constexpr std::size_t smallest_block = 64 * 1024;
// Blocks being filled, queued, compressed or waiting to be written, two per
// worker: filling takes far less time than compressing, so one block
// compressing and one queued per worker keep every worker busy, and each
// slot holds a whole block.
constexpr std::size_t slots_per_worker = 2;
// The input that the blocks in flight hold, at most, whatever the number of
// workers: more workers take smaller blocks. Two workers still get whole
// blocks of the default size; sixteen get blocks of 512 KiB, which lose
// little more to starting without a window (even 64 KiB blocks stay within
// a percent of a serial stream on source code).
constexpr std::size_t in_flight_input_budget = 16 * 1024 * 1024;
// Beyond this many, workers add memory (and threads) but no speed that an
// upload could use: sixteen compress far faster than a network sends.
constexpr unsigned most_workers_by_default = 16;

constexpr unsigned char gzip_magic_1 = 0x1f;
constexpr unsigned char gzip_magic_2 = 0x8b;
constexpr unsigned char method_deflate = 8;
constexpr unsigned char flag_name = 0x08;
constexpr unsigned char unix_os_code = 3;  // the archive is unpacked on a Unix server

// Only the name: no extra field, no comment, no header CRC, time zero, and
// no extra flags, as the library's own gzip wrapper writes at level 6.
std::string gzip_header(const std::string& name) {
    std::string header;
    for (unsigned char byte : {gzip_magic_1, gzip_magic_2, method_deflate, flag_name})
        header += static_cast<char>(byte);
    header.append(4, '\0');  // modification time
    header += '\0';          // extra flags
    header += static_cast<char>(unix_os_code);
    header += name;
    header += '\0';
    return header;
}

void put_le32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// The CRC-32 and the length modulo 2^32, both little-endian.
std::string gzip_trailer(std::uint32_t crc, std::uint64_t length) {
    std::string trailer;
    put_le32(trailer, crc);
    put_le32(trailer, static_cast<std::uint32_t>(length & 0xffffffffu));
    return trailer;
}

enum class Stage { free, filling, queued, compressed };

// A block's buffer holds a copy of the window before it, then its input:
// the copy lets the block before be reused without waiting for this one.
// It is allocated when the slot is first used and left unfilled, so that
// a small archive takes little memory.
struct Slot {
    UnfilledBuffer<char> buffer;
    std::size_t filled = 0;
    DeflateBlock block;
    Stage stage = Stage::free;
    Status result;

    char* input() { return buffer.data() + deflate_window_size; }
};

}  // namespace

class GzipWriter::Pipeline {
public:
    Pipeline(std::filesystem::path path, platform::OutputFile file, unsigned workers, std::size_t block_size)
        : path_(std::move(path)),
          file_(std::move(file)),
          independent_(workers > 1),
          block_size_(block_size),
          slots_(workers * slots_per_worker) {}

    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    ~Pipeline() {
        stop_workers();
        if (!completed_) {
            file_.reset();
            std::error_code ec;
            std::filesystem::remove(path_, ec);
        }
    }

    Status start(const std::string& header_name, std::vector<BlockDeflater> deflaters) {
        if (auto written = file_->write(gzip_header(header_name)); !written) return written;
        try {
            for (auto& deflater : deflaters) {
                workers_.emplace_back([this, worker = std::move(deflater)]() mutable { work(worker); });
            }
        } catch (const std::system_error& e) {
            return Error::os(e.code());
        }
        return {};
    }

    unsigned workers() const { return static_cast<unsigned>(workers_.size()); }

    Result<std::span<char>> room() {
        if (auto usable = check_open(); !usable) return std::move(usable).error();
        if (!current_) {
            if (auto started = start_block(); !started) return fail(std::move(started).error());
        }
        Slot& slot = slots_[*current_];
        return std::span<char>(slot.input() + slot.filled, block_size_ - slot.filled);
    }

    Status commit(std::size_t count) {
        if (auto usable = check_open(); !usable) return usable;
        if (!current_) return Error::message("compressed stream: commit without room");
        Slot& slot = slots_[*current_];
        slot.filled += std::min(count, block_size_ - slot.filled);
        if (slot.filled == block_size_) submit(false);
        return {};
    }

    Status write(std::string_view bytes) {
        while (!bytes.empty()) {
            auto space = room();
            if (!space) return std::move(space).error();
            const std::size_t count = std::min(bytes.size(), space->size());
            std::memcpy(space->data(), bytes.data(), count);
            if (auto committed = commit(count); !committed) return committed;
            bytes.remove_prefix(count);
        }
        return {};
    }

    Status finish() {
        if (completed_) return {};
        if (auto usable = check_open(); !usable) return usable;
        // The stream always ends with a block that carries the end mark,
        // even an empty one.
        if (!current_) {
            if (auto started = start_block(); !started) return fail(std::move(started).error());
        }
        submit(true);
        finishing_ = true;
        while (next_write_ < submitted_) {
            if (auto written = write_ready(); !written) return fail(std::move(written).error());
        }
        stop_workers();
        if (auto written = file_->write(gzip_trailer(crc_, length_)); !written)
            return fail(std::move(written).error());
        auto closing = std::move(*file_);
        file_.reset();
        if (auto closed = closing.close(); !closed) return fail(std::move(closed).error());
        completed_ = true;
        return {};
    }

private:
    Status check_open() const {
        if (failure_) return *failure_;
        if (finishing_) return Error::message("compressed stream written to after its end");
        return {};
    }

    Error fail(Error error) {
        failure_ = error;
        return error;
    }

    // A worker busy with a block finishes that block first; blocks still
    // queued are left, as nobody will write them out any more.
    void stop_workers() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        queued_.notify_all();
        for (auto& worker : workers_) worker.join();
        workers_.clear();
    }

    void work(BlockDeflater& deflater) {
        for (;;) {
            std::size_t index = 0;
            {
                std::unique_lock lock(mutex_);
                queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (stopping_) return;
                index = queue_.front();
                queue_.pop_front();
            }
            // A queued slot is this worker's alone until it is marked compressed.
            Slot& slot = slots_[index];
            Status result = deflater.compress(slot.block);
            {
                std::lock_guard lock(mutex_);
                slot.result = std::move(result);
                slot.stage = Stage::compressed;
            }
            compressed_.notify_one();
        }
    }

    Slot& slot_of(std::uint64_t sequence) { return slots_[sequence % slots_.size()]; }

    // Takes the slot of the next block, writing out finished blocks until
    // it is free: the reader never runs further ahead than the slots allow.
    Status start_block() {
        const std::size_t index = submitted_ % slots_.size();
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (slots_[index].stage == Stage::free) break;
            }
            if (auto written = write_ready(); !written) return written;
        }
        Slot& slot = slots_[index];
        try {
            if (slot.buffer.empty()) slot.buffer.resize(deflate_window_size + block_size_);
        } catch (const std::bad_alloc&) {
            return Error::os(ENOMEM);
        }
        slot.filled = 0;
        slot.block.dictionary = {};
        if (independent_ && submitted_ > 0) {
            // Every block but the last is full, so the block before has a
            // whole window at its end; it is only read elsewhere meanwhile.
            const Slot& previous = slot_of(submitted_ - 1);
            std::memcpy(slot.buffer.data(), previous.buffer.data() + block_size_, deflate_window_size);
            slot.block.dictionary = std::span<const char>(slot.buffer.data(), deflate_window_size);
        }
        {
            std::lock_guard lock(mutex_);
            slot.stage = Stage::filling;
        }
        current_ = index;
        return {};
    }

    void submit(bool last) {
        Slot& slot = slots_[*current_];
        slot.block.input = std::span<const char>(slot.input(), slot.filled);
        slot.block.last = last;
        {
            std::lock_guard lock(mutex_);
            slot.stage = Stage::queued;
            queue_.push_back(*current_);
        }
        queued_.notify_one();
        current_.reset();
        ++submitted_;
    }

    // Waits for the oldest unwritten block, then writes it and every block
    // after it that is compressed too, in one call.
    Status write_ready() {
        std::vector<Slot*> ready;
        {
            std::unique_lock lock(mutex_);
            compressed_.wait(lock, [this] { return slot_of(next_write_).stage == Stage::compressed; });
            for (std::uint64_t sequence = next_write_; sequence < submitted_; ++sequence) {
                Slot& slot = slot_of(sequence);
                if (slot.stage != Stage::compressed) break;
                ready.push_back(&slot);
            }
        }
        std::vector<std::string_view> pieces;
        pieces.reserve(ready.size());
        for (Slot* slot : ready) {
            if (!slot->result) return slot->result;
            pieces.emplace_back(reinterpret_cast<const char*>(slot->block.output.data()),
                                slot->block.output_size);
            crc_ = static_cast<std::uint32_t>(
                crc32_combine(crc_, slot->block.crc, static_cast<z_off_t>(slot->block.input.size())));
            length_ += slot->block.input.size();
        }
        if (auto written = file_->write(pieces); !written) return written;
        {
            std::lock_guard lock(mutex_);
            for (Slot* slot : ready) slot->stage = Stage::free;
        }
        next_write_ += ready.size();
        return {};
    }

    std::filesystem::path path_;
    std::optional<platform::OutputFile> file_;
    const bool independent_;
    const std::size_t block_size_;

    // Touched only by the caller's thread.
    std::optional<std::size_t> current_;  // the slot being filled
    std::uint64_t submitted_ = 0;         // blocks handed to the workers
    std::uint64_t next_write_ = 0;        // the oldest block not yet written
    std::uint32_t crc_ = 0;
    std::uint64_t length_ = 0;
    std::optional<Error> failure_;  // once failed, always failed
    bool finishing_ = false;
    bool completed_ = false;

    // Stages and the queue change under the mutex; a slot's buffers belong
    // to whoever its stage says: the caller while free or filling, a worker
    // while queued, the caller again once compressed.
    std::vector<Slot> slots_;
    std::mutex mutex_;
    std::condition_variable queued_;      // workers wait here for blocks, or to stop
    std::condition_variable compressed_;  // the caller's thread waits here for output
    std::deque<std::size_t> queue_;
    bool stopping_ = false;

    // Joined by stop_workers before anything they use goes away.
    std::vector<std::thread> workers_;
};

GzipWriter::GzipWriter(std::unique_ptr<Pipeline> pipeline) : pipeline_(std::move(pipeline)) {}
GzipWriter::GzipWriter(GzipWriter&& other) noexcept = default;
GzipWriter& GzipWriter::operator=(GzipWriter&& other) noexcept = default;
GzipWriter::~GzipWriter() = default;

Result<GzipWriter> GzipWriter::create(const std::filesystem::path& path, const std::string& header_name,
                                      unsigned workers, std::size_t block_size) {
    if (workers == 0) workers = std::min(platform::usable_processors(), most_workers_by_default);
    const std::size_t fitting_budget = in_flight_input_budget / (std::size_t{workers} * slots_per_worker);
    block_size = std::clamp(fitting_budget, smallest_block, std::max(block_size, smallest_block));
    const auto mode = workers > 1 ? BlockDeflater::Mode::independent : BlockDeflater::Mode::continuous;
    std::vector<BlockDeflater> deflaters;
    for (unsigned i = 0; i < workers; ++i) {
        auto deflater = BlockDeflater::create(compression_levels, mode);
        if (!deflater) return std::move(deflater).error();
        deflaters.push_back(std::move(*deflater));
    }
    // Readable by the user alone, whatever the creation mask: the archive
    // can hold the project's secrets, and scp gives the server's copy the
    // same permission bits.
    auto file = platform::OutputFile::create_exclusive_of_links(path, 0600);
    if (!file) return std::move(file).error();
    // From here on the pipeline removes the file again if anything fails.
    auto pipeline = std::make_unique<Pipeline>(path, std::move(*file), workers, block_size);
    if (auto started = pipeline->start(header_name, std::move(deflaters)); !started)
        return std::move(started).error();
    return GzipWriter(std::move(pipeline));
}

Status GzipWriter::write(std::string_view bytes) { return pipeline_->write(bytes); }
Result<std::span<char>> GzipWriter::room() { return pipeline_->room(); }
Status GzipWriter::commit(std::size_t count) { return pipeline_->commit(count); }
Status GzipWriter::finish() { return pipeline_->finish(); }
unsigned GzipWriter::workers() const { return pipeline_->workers(); }

}  // namespace wrenlift
