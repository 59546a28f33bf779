#include "bundle/ZipExtractor.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "bundle/EntryName.h"
#include "bundle/ExtractArena.h"
#include "bundle/Inflate.h"
#include "bundle/NewFile.h"
#include "common/LittleEndian.h"
#include "common/SystemErrorText.h"

namespace galyx {

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// End of central directory record.
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::size_t kEndSize = 22;
constexpr LeU32 kEndSignature{0};
constexpr LeU16 kEndDiskNumber{4};
constexpr LeU16 kEndCentralDisk{6};
constexpr LeU16 kEndEntriesOnDisk{8};
constexpr LeU16 kEndTotalEntries{10};
constexpr LeU32 kEndCentralSize{12};
constexpr LeU32 kEndCentralOffset{16};
constexpr LeU16 kEndCommentLength{20};
constexpr std::size_t kMaxCommentLength = 0xFFFF;
// ZIP64 end-of-central-directory locator, just before the end record.
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr LeU32 kZip64LocatorSignature{0};

// Central directory file header.
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::size_t kCentralSize = 46;
constexpr LeU32 kCentralSignature{0};
constexpr LeU16 kCentralMadeBy{4};
constexpr LeU16 kCentralFlags{8};
constexpr LeU16 kCentralMethod{10};
constexpr LeU32 kCentralCrc{16};
constexpr LeU32 kCentralCompressedSize{20};
constexpr LeU32 kCentralSizeField{24};
constexpr LeU16 kCentralNameLength{28};
constexpr LeU16 kCentralExtraLength{30};
constexpr LeU16 kCentralCommentLength{32};
constexpr LeU32 kCentralExternalAttributes{38};
constexpr LeU32 kCentralLocalOffset{42};

// Local file header.
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::size_t kLocalSize = 30;
constexpr LeU32 kLocalSignature{0};
constexpr LeU16 kLocalNameLength{26};
constexpr LeU16 kLocalExtraLength{28};

constexpr std::uint16_t kFlagEncrypted = 1 << 0;
constexpr std::uint16_t kFlagUtf8 = 1 << 11;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflated = 8;
constexpr unsigned kHostUnix = 3;
constexpr unsigned kHostDarwin = 19;
constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint32_t kUnixSymlink = 0120000;

constexpr std::size_t kBlock = 64 * 1024;

// Entries up to this size are inflated into memory and checked before their
// file is created, so a damaged one never reaches the disk. Larger ones are
// inflated a block at a time into a temporary file that is renamed into place
// once its CRC matched.
constexpr std::size_t kMaxInMemoryEntry = 8u << 20;
// Inflated bytes held at once, checked and waiting to be written.
constexpr std::size_t kMemoryBudget = 16u << 20;
static_assert(kMemoryBudget > kMaxInMemoryEntry, "every entry checked in memory must fit");
// Fewer entries than this per extra thread are not worth starting it for.
constexpr std::size_t kEntriesPerThread = 4;
// Files created and waiting to be written before an idle worker is woken.
constexpr std::size_t kWriteBatch = 8;
// Files waiting to be written, every worker busy, before the caller's thread
// writes one itself.
constexpr std::size_t kWriteBacklog = 2 * kWriteBatch;
// Entries checked ahead of the caller's thread at most.
constexpr std::size_t kCheckLookahead = 16;
// More threads than this are never started, whatever the caller asks for.
constexpr unsigned kThreadLimit = 64;

struct CentralEntry {
    std::string name;  // as stored, '\' turned into '/'
    std::uint16_t madeBy = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint32_t compressedSize = 0;
    std::uint32_t size = 0;
    std::uint32_t externalAttributes = 0;
    std::uint32_t localOffset = 0;
};

// The end record's fields that say where the directory is.
struct EndRecord {
    std::uint16_t diskNumber = 0;
    std::uint16_t centralDisk = 0;
    std::uint16_t entriesOnDisk = 0;
    std::uint16_t totalEntries = 0;
    std::uint32_t centralSize = 0;
    std::uint32_t centralOffset = 0;
};

bool ReadEndRecord(const LeReader& r, std::size_t at, EndRecord& end) {
    return r.Read(kEndDiskNumber, at, end.diskNumber) && r.Read(kEndCentralDisk, at, end.centralDisk) &&
           r.Read(kEndEntriesOnDisk, at, end.entriesOnDisk) && r.Read(kEndTotalEntries, at, end.totalEntries) &&
           r.Read(kEndCentralSize, at, end.centralSize) && r.Read(kEndCentralOffset, at, end.centralOffset);
}

// The central header at `at` with its name, and in `next` where the one after
// it starts; nothing when it is not a header or does not end by `limit`.
std::optional<CentralEntry> ReadCentralHeader(const LeReader& r, std::size_t at, std::size_t limit,
                                              std::size_t& next) {
    if (!r.Has(at, kCentralSize) || at + kCentralSize > limit || r.Read(kCentralSignature, at) != kCentralSig)
        return std::nullopt;
    std::uint16_t nameLength = 0;
    std::uint16_t extraLength = 0;
    std::uint16_t commentLength = 0;
    CentralEntry e;
    if (!r.Read(kCentralNameLength, at, nameLength) || !r.Read(kCentralExtraLength, at, extraLength) ||
        !r.Read(kCentralCommentLength, at, commentLength) || !r.Read(kCentralMadeBy, at, e.madeBy) ||
        !r.Read(kCentralFlags, at, e.flags) || !r.Read(kCentralMethod, at, e.method) ||
        !r.Read(kCentralCrc, at, e.crc) || !r.Read(kCentralCompressedSize, at, e.compressedSize) ||
        !r.Read(kCentralSizeField, at, e.size) || !r.Read(kCentralExternalAttributes, at, e.externalAttributes) ||
        !r.Read(kCentralLocalOffset, at, e.localOffset))
        return std::nullopt;
    next = at + kCentralSize + nameLength + extraLength + commentLength;
    const std::optional<std::span<const std::uint8_t>> name = r.Bytes(at + kCentralSize, nameLength);
    if (next > limit || !name) return std::nullopt;
    e.name.assign(name->begin(), name->end());
    std::replace(e.name.begin(), e.name.end(), '\\', '/');
    return e;
}

// One entry as the archive alone describes it, before anything touches the disk.
struct PlannedEntry {
    CentralEntry e;
    std::optional<std::string> refused;  // why the archive itself rules it out
    std::vector<std::string> parts;      // the name's components below the destination
    bool utf8 = false;
    bool folder = false;
    std::span<const std::uint8_t> data;  // the stored or deflated bytes
    bool inMemory = false;               // checked in memory before its file is created
    std::size_t cost = 0;                // bytes of memory that check holds
};

std::optional<Bytes> ReadWholeFile(const fs::path& file) {
    // Block reads: a byte-at-a-time stream iterator costs more than the inflate.
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    Bytes bytes;
    for (;;) {
        const std::size_t at = bytes.size();
        bytes.resize(at + kBlock);
        in.read(reinterpret_cast<char*>(bytes.data() + at), static_cast<std::streamsize>(kBlock));
        bytes.resize(at + static_cast<std::size_t>(in.gcount()));
        if (!in) break;
    }
    if (in.bad()) return std::nullopt;
    return bytes;
}

// The end record nearest the end whose comment ends exactly at the end of
// the archive (so a signature inside a comment is passed over); failing
// that, the nearest whose comment fits (trailing bytes after the archive).
std::optional<std::size_t> FindEndRecord(const LeReader& r) {
    if (r.size() < kEndSize) return std::nullopt;
    const std::size_t last = r.size() - kEndSize;
    const std::size_t first = last > kMaxCommentLength ? last - kMaxCommentLength : 0;
    std::optional<std::size_t> fitting;
    for (std::size_t at = last + 1; at-- > first;) {
        std::uint16_t commentLength = 0;
        if (r.Read(kEndSignature, at) != kEndSig || !r.Read(kEndCommentLength, at, commentLength)) continue;
        const std::size_t end = at + kEndSize + commentLength;
        if (end == r.size()) return at;
        if (end < r.size() && !fitting) fitting = at;
    }
    return fitting;
}

fs::path PartPath(const std::string& part, bool utf8) {
    if (utf8) return fs::path(std::u8string(part.begin(), part.end()));
    return fs::path(part);
}

// Everything that can be told about an entry from the archive alone, in the
// order the reasons are given.
PlannedEntry Plan(const LeReader& r, CentralEntry e, std::size_t base, std::size_t dataLimit) {
    PlannedEntry p;
    p.e = std::move(e);
    const CentralEntry& c = p.e;
    p.utf8 = (c.flags & kFlagUtf8) != 0;
    if (c.flags & kFlagEncrypted) {
        p.refused = "encrypted";
        return p;
    }
    const unsigned host = c.madeBy >> 8;
    if ((host == kHostUnix || host == kHostDarwin) && ((c.externalAttributes >> 16) & kUnixTypeMask) == kUnixSymlink) {
        p.refused = "symbolic link";
        return p;
    }
    if (auto why = CheckEntryName(c.name, p.parts)) {
        p.refused = std::move(why);
        return p;
    }
    if (c.name.back() == '/') {
        p.folder = true;
        return p;
    }
    if (c.method != kMethodStored && c.method != kMethodDeflated) {
        p.refused = "compression method " + std::to_string(c.method) + " not supported";
        return p;
    }
    const std::size_t local = base + c.localOffset;
    std::uint16_t nameLength = 0;
    std::uint16_t extraLength = 0;
    if (!r.Has(local, kLocalSize) || r.Read(kLocalSignature, local) != kLocalSig ||
        !r.Read(kLocalNameLength, local, nameLength) || !r.Read(kLocalExtraLength, local, extraLength)) {
        p.refused = "local header missing";
        return p;
    }
    const std::size_t dataStart = local + kLocalSize + nameLength + extraLength;
    std::optional<std::span<const std::uint8_t>> data;
    if (dataStart > dataLimit || c.compressedSize > dataLimit - dataStart ||
        !(data = r.Bytes(dataStart, c.compressedSize))) {
        p.refused = "data truncated";
        return p;
    }
    p.data = *data;
    p.inMemory = c.size <= kMaxInMemoryEntry;
    // Stored data is checked where it lies in the archive.
    p.cost = (p.inMemory && c.method == kMethodDeflated) ? std::size_t{c.size} + 1 : 0;
    return p;
}

// An entry's contents, inflated and checked, or why they are wrong.
struct Checked {
    std::optional<std::string> why;
    std::span<const std::uint8_t> bytes;  // what goes into the file
};

// Checks entry `p`; a deflated one is inflated into `room` (p.cost bytes).
Checked CheckInMemory(const PlannedEntry& p, WholeInflater& inflater, std::uint8_t* room) {
    Checked c;
    const CentralEntry& e = p.e;
    if (e.method == kMethodStored) {
        if (e.compressedSize != e.size) {
            c.why = "stored sizes differ";
            return c;
        }
        c.bytes = p.data;
    } else {
        // The room has one byte more than announced, to show a stream that runs on.
        std::size_t produced = 0;
        const WholeInflater::Result rc = inflater.Inflate(p.data, room, p.cost, produced);
        if (rc == WholeInflater::Result::Damaged || produced > e.size)
            c.why = "deflate data damaged or too long";
        else if (rc == WholeInflater::Result::Truncated)
            c.why = "deflate data truncated";
        c.bytes = std::span<const std::uint8_t>(room, produced);
    }
    if (!c.why && c.bytes.size() != e.size) c.why = "size differs from the directory";
    if (!c.why && Crc32(c.bytes) != e.crc) c.why = "CRC mismatch";
    if (c.why) c.bytes = {};
    return c;
}

// Inflates or copies a large entry's data into `out` a block at a time and
// checks the size and the CRC. Returns why it failed, or nothing.
std::optional<std::string> StreamData(const PlannedEntry& p, NewFile& out) {
    const CentralEntry& e = p.e;
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    std::uint64_t written = 0;
    bool writeOk = true;
    const auto emit = [&](const std::uint8_t* data, std::size_t n) {
        crc = static_cast<std::uint32_t>(crc32(crc, data, static_cast<uInt>(n)));
        written += n;
        if (writeOk) writeOk = out.Write(std::span<const std::uint8_t>(data, n));
    };

    if (e.method == kMethodStored) {
        if (e.compressedSize != e.size) return "stored sizes differ";
        for (std::size_t off = 0; off < e.size; off += kBlock)
            emit(p.data.data() + off, std::min<std::size_t>(kBlock, e.size - off));
    } else {
        z_stream zs{};
        if (inflateInit2(&zs, -15) != Z_OK) return "inflate cannot start";
        zs.next_in = const_cast<Bytef*>(p.data.data());
        zs.avail_in = e.compressedSize;
        const std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[kBlock]);
        int rc = Z_OK;
        while (rc == Z_OK) {
            zs.next_out = block.get();
            zs.avail_out = static_cast<uInt>(kBlock);
            rc = inflate(&zs, Z_NO_FLUSH);
            const std::size_t produced = kBlock - zs.avail_out;
            if (written + produced > e.size) {
                rc = Z_DATA_ERROR;
                break;
            }
            emit(block.get(), produced);
            if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && produced == 0)) break;
        }
        inflateEnd(&zs);
        if (rc != Z_STREAM_END) return rc == Z_DATA_ERROR ? "deflate data damaged or too long" : "deflate data truncated";
    }
    if (written != e.size) return "size differs from the directory";
    if (crc != e.crc) return "CRC mismatch";
    if (!writeOk) return "write failed";
    return std::nullopt;
}

bool IsFolder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

// Carries out the planned entries in their order. Every decision about the
// disk (folders, names, replacing) is taken on the caller's thread in entry
// order; worker threads only inflate and check entries ahead of it and write
// the contents of files it has just created under names nothing else uses. So
// the files, and the reasons given, are the same for any number of threads.
class Extraction {
public:
    Extraction(const std::vector<PlannedEntry>& entries, const fs::path& destination, const ZipExtractOptions& options)
        : entries_(entries),
          destination_(destination),
          outcome_(entries.size()),
          arena_(ArenaSize(entries), entries.size()),
          slots_(entries.size()),
          targets_(entries.size()) {
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (!entries_[i].refused && !entries_[i].folder && entries_[i].inMemory) checkOrder_.push_back(i);
        StartWorkers(options.threads);
    }

    ~Extraction() { StopWorkers(); }

    Extraction(const Extraction&) = delete;
    Extraction& operator=(const Extraction&) = delete;

    // Per entry: why it was not extracted, or nothing.
    std::vector<std::optional<std::string>> Run() {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const PlannedEntry& p = entries_[i];
            fs::path folder;
            if (p.refused) {
                outcome_[i] = p.refused;
            } else if (p.folder) {
                outcome_[i] = MakeFolders(p, p.parts.size(), folder);
            } else if (!p.inMemory) {
                outcome_[i] = MakeFolders(p, p.parts.size() - 1, folder);
                if (!outcome_[i]) outcome_[i] = ExtractStreamed(i, folder);
            } else {
                const std::optional<std::string> folderProblem = MakeFolders(p, p.parts.size() - 1, folder);
                Checked& checked = AwaitChecked(i);
                if (folderProblem) {
                    Release(i);
                    outcome_[i] = folderProblem;
                } else if (checked.why) {
                    const fs::path target = folder / PartPath(p.parts.back(), p.utf8);
                    outcome_[i] = IsFolder(target) ? "a folder of that name exists" : *checked.why;
                } else {
                    outcome_[i] = Place(i, folder);
                }
            }
        }
        Barrier();
        StopWorkers();
        return std::move(outcome_);
    }

private:
    struct Slot {
        bool taken = false;
        bool done = false;
        std::uint8_t* room = nullptr;  // from the arena, until the entry is written or dropped
        Checked checked;
    };

    struct WriteTask {
        std::size_t index = 0;
        NewFile file;
    };

    // As much memory as the entries checked in memory need together, at most the budget.
    static std::size_t ArenaSize(const std::vector<PlannedEntry>& entries) {
        std::size_t total = 0;
        for (const PlannedEntry& p : entries)
            if (!p.refused && !p.folder && p.inMemory) total = std::min(kMemoryBudget, total + p.cost);
        return total;
    }

    void StartWorkers(unsigned threads) {
        if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxExtractThreads);
        threads = std::min(threads, kThreadLimit);
        const std::size_t useful = checkOrder_.size() / kEntriesPerThread;
        const std::size_t workers = std::min<std::size_t>(threads - 1, useful);
        // Each worker's inflater is made here, so that its memory comes from
        // this thread's heap.
        workerInflaters_.reserve(workers);
        for (std::size_t n = 0; n < workers; ++n) workerInflaters_.push_back(std::make_unique<WholeInflater>());
        workers_.reserve(workers);
        for (std::size_t n = 0; n < workers; ++n) {
            try {
                workers_.emplace_back([this, n] { Work(*workerInflaters_[n]); });
            } catch (const std::system_error&) {
                break;  // fewer threads, the same result
            }
        }
    }

    void StopWorkers() {
        {
            const std::lock_guard<std::mutex> lock(m_);
            stopping_ = true;
        }
        workersWake_.notify_all();
        for (std::thread& t : workers_) t.join();
        workers_.clear();
    }

    // Under the lock: claims the next entry in line and the memory it needs,
    // when there is such an entry and the memory is free.
    bool TakeCheck(std::size_t& i) {
        if (stopping_ || nextCheck_ >= checkOrder_.size()) return false;
        const std::size_t next = checkOrder_[nextCheck_];
        std::uint8_t* room = nullptr;
        if (entries_[next].cost > 0 && !(room = arena_.Take(entries_[next].cost))) return false;
        ++nextCheck_;
        i = next;
        slots_[i].taken = true;
        slots_[i].room = room;
        return true;
    }

    // Under the lock: entry i's memory goes back to the arena.
    void GiveBack(std::size_t i) {
        if (slots_[i].room) arena_.Give(slots_[i].room);
        slots_[i].room = nullptr;
        slots_[i].checked.bytes = {};
    }

    // Checks entry i (the lock not held) and files the result under the lock.
    void CheckAndStore(std::size_t i, WholeInflater& inflater, std::unique_lock<std::mutex>& lock) {
        std::uint8_t* const room = slots_[i].room;
        lock.unlock();
        Checked c;
        try {
            c = CheckInMemory(entries_[i], inflater, room);
        } catch (const std::bad_alloc&) {
            c = Checked{};
            c.why = "out of memory";
        }
        lock.lock();
        slots_[i].checked = std::move(c);
        slots_[i].done = true;
        if (slots_[i].checked.why) GiveBack(i);  // a failed check holds nothing
        if (callerAwaits_ == i) callerWake_.notify_one();
    }

    // Under the lock: whether a check is there to be taken and wanted now.
    bool CheckWanted() const {
        return !stopping_ && nextCheck_ < checkOrder_.size() && nextCheck_ - consumedChecks_ < kCheckLookahead;
    }

    // Under the lock: one idle worker more is woken when there is work it
    // could take: a check, a batch of writes, or any write once the caller's
    // thread is about to wait. Waking a thread costs about as much as writing
    // a small file, so writes are not handed over one at a time, and a
    // finished task never wakes them all.
    void WakeIdleWorker(bool callerWaits = false) {
        if (idleWorkers_ == 0) return;
        if (CheckWanted() || writes_.size() >= kWriteBatch || (callerWaits && !writes_.empty()))
            workersWake_.notify_one();
    }

    // Under the lock: does the oldest queued write (the lock is let go
    // meanwhile).
    void WriteOldest(std::unique_lock<std::mutex>& lock) {
        WriteTask task = std::move(writes_.front());
        writes_.pop_front();
        WakeIdleWorker();
        const std::span<const std::uint8_t> bytes = slots_[task.index].checked.bytes;
        lock.unlock();
        const bool written = task.file.Write(bytes);
        const bool closed = task.file.Close();
        lock.lock();
        FinishWrite(task.index, written && closed);
    }

    void Work(WholeInflater& inflater) {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            std::size_t i = 0;
            // Checks while fewer than kCheckLookahead wait for the caller's
            // thread, then writes. Checking further ahead would not make the
            // caller faster and would only hold more memory.
            if (CheckWanted() && TakeCheck(i)) {
                WakeIdleWorker();
                CheckAndStore(i, inflater, lock);
                continue;
            }
            if (!writes_.empty()) {
                WriteOldest(lock);
                continue;
            }
            if (stopping_) return;
            ++idleWorkers_;
            workersWake_.wait(lock);
            --idleWorkers_;
        }
    }

    // The checked contents of entry i; the caller's thread checks it itself
    // when no worker has begun it.
    Checked& AwaitChecked(std::size_t i) {
        std::unique_lock<std::mutex> lock(m_);
        while (!slots_[i].done) {
            std::size_t next = 0;
            if (!slots_[i].taken && nextCheck_ < checkOrder_.size() && checkOrder_[nextCheck_] == i && TakeCheck(next)) {
                CheckAndStore(next, inflater_, lock);
                continue;
            }
            callerAwaits_ = i;
            WakeIdleWorker(true);
            callerWake_.wait(lock);
            callerAwaits_ = kNobody;
        }
        ++consumedChecks_;
        return slots_[i].checked;
    }

    // Drops entry i's checked contents and their memory.
    void Release(std::size_t i) {
        const std::lock_guard<std::mutex> lock(m_);
        GiveBack(i);
        WakeIdleWorker();
    }

    // Under the lock: a write has ended; its memory may let a check begin.
    void FinishWrite(std::size_t i, bool ok) {
        GiveBack(i);
        if (!ok) failedWrites_.push_back(i);
        --pendingWrites_;
        if (pendingWrites_ == 0 && callerInBarrier_) callerWake_.notify_one();
        WakeIdleWorker();
    }

    void QueueWrite(std::size_t i, NewFile file) {
        if (workers_.empty()) {
            const bool written = file.Write(slots_[i].checked.bytes);
            const bool closed = file.Close();
            const std::lock_guard<std::mutex> lock(m_);
            ++pendingWrites_;
            FinishWrite(i, written && closed);
            return;
        }
        std::unique_lock<std::mutex> lock(m_);
        writes_.push_back(WriteTask{i, std::move(file)});
        ++pendingWrites_;
        WakeIdleWorker();
        // Every worker busy and writes piling up: the caller's thread takes
        // one, so that none are left for the end.
        if (idleWorkers_ == 0 && writes_.size() > kWriteBacklog) WriteOldest(lock);
    }

    // Waits for every write begun so far; a file whose write failed is
    // removed. Taken before any decision that a file being written could
    // change: until then no other entry touches the name of such a file.
    void Barrier() {
        std::vector<std::size_t> failed;
        {
            std::unique_lock<std::mutex> lock(m_);
            callerInBarrier_ = true;
            WakeIdleWorker(true);
            callerWake_.wait(lock, [this] { return pendingWrites_ == 0; });
            callerInBarrier_ = false;
            failed.swap(failedWrites_);
        }
        for (const std::size_t i : failed) {
            std::error_code ec;
            fs::remove(targets_[i], ec);
            outcome_[i] = "write failed";
        }
    }

    // Creates the folders of the entry's first `count` components below the
    // destination one level at a time and refuses any level that exists as
    // something other than a real folder (a link there could lead outside the
    // destination). Levels already made or seen as folders are not looked at again.
    std::optional<std::string> MakeFolders(const PlannedEntry& p, std::size_t count, fs::path& folder) {
        folder = destination_;
        for (std::size_t i = 0; i < count; ++i) {
            folder /= PartPath(p.parts[i], p.utf8);
            if (knownFolders_.count(folder.native())) continue;
            std::error_code ec;
            fs::file_status status = fs::symlink_status(folder, ec);
            if (fs::exists(status) && !fs::is_directory(status)) {
                Barrier();  // it may be a file whose write failed
                status = fs::symlink_status(folder, ec);
            }
            if (fs::exists(status) && !fs::is_directory(status))
                return "\"" + p.parts[i] + "\" exists and is not a folder";
            if (!fs::is_directory(status) && !fs::create_directory(folder, ec) && ec)
                return "cannot create folder: " + SystemErrorText(ec);
            knownFolders_.insert(folder.native());
        }
        return std::nullopt;
    }

    // A new file of a unique temporary name in `folder`.
    static bool CreateTemporary(const fs::path& folder, std::size_t index, NewFile& file, fs::path& temp) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            char name[64];
            if (attempt == 0)
                std::snprintf(name, sizeof name, ".galyx-extract-%zu.tmp", index);
            else
                std::snprintf(name, sizeof name, ".galyx-extract-%zu-%d.tmp", index, attempt);
            temp = folder / name;
            const NewFile::Result r = NewFile::Create(temp, file);
            if (r == NewFile::Result::Created) return true;
            if (r == NewFile::Result::Failed) return false;
        }
        return false;
    }

    // Writes a temporary file with `fill` and renames it over `target`.
    static std::optional<std::string> ReplaceWith(const fs::path& folder, const fs::path& target, std::size_t index,
                                                  const std::function<std::optional<std::string>(NewFile&)>& fill) {
        NewFile file;
        fs::path temp;
        if (!CreateTemporary(folder, index, file, temp)) return "cannot create file";
        std::optional<std::string> why = fill(file);
        const bool closed = file.Close();
        if (!why && !closed) why = "write failed";
        std::error_code ec;
        if (!why) {
            fs::rename(temp, target, ec);
            if (ec) why = "cannot rename into place: " + SystemErrorText(ec);
        }
        if (why) fs::remove(temp, ec);
        return why;
    }

    // A large entry: inflated into a temporary file, renamed into place once
    // its CRC matched.
    std::optional<std::string> ExtractStreamed(std::size_t i, const fs::path& folder) {
        const PlannedEntry& p = entries_[i];
        const fs::path target = folder / PartPath(p.parts.back(), p.utf8);
        Barrier();  // the rename may replace a file that is still being written
        if (IsFolder(target)) return "a folder of that name exists";
        return ReplaceWith(folder, target, i, [&](NewFile& file) { return StreamData(p, file); });
    }

    // Puts entry i's checked contents under its name: a new file, written by a
    // worker; over an existing file or link, a temporary file renamed into place.
    std::optional<std::string> Place(std::size_t i, const fs::path& folder) {
        const PlannedEntry& p = entries_[i];
        const fs::path target = folder / PartPath(p.parts.back(), p.utf8);
        NewFile file;
        NewFile::Result r = NewFile::Create(target, file);
        if (r != NewFile::Result::Created) {
            Barrier();  // the name may belong to a file whose write failed
            std::error_code ec;
            const fs::file_status status = fs::symlink_status(target, ec);
            if (fs::is_directory(status)) {
                Release(i);
                return "a folder of that name exists";
            }
            if (fs::exists(status)) {
                const std::span<const std::uint8_t> bytes = slots_[i].checked.bytes;
                std::optional<std::string> why = ReplaceWith(folder, target, i, [&](NewFile& f) {
                    return f.Write(bytes) ? std::nullopt : std::optional<std::string>("write failed");
                });
                Release(i);
                return why;
            }
            r = NewFile::Create(target, file);
            if (r != NewFile::Result::Created) {
                Release(i);
                return "cannot create file";
            }
        }
        targets_[i] = target;
        QueueWrite(i, std::move(file));
        return std::nullopt;  // a failed write is reported at the next barrier
    }

    const std::vector<PlannedEntry>& entries_;
    const fs::path destination_;
    WholeInflater inflater_;  // the caller's thread's
    std::vector<std::optional<std::string>> outcome_;
    std::unordered_set<fs::path::string_type> knownFolders_;

    std::mutex m_;
    std::condition_variable workersWake_;
    std::condition_variable callerWake_;
    std::vector<std::size_t> checkOrder_;  // in-memory entries, in entry order
    std::size_t nextCheck_ = 0;            // position in checkOrder_ of the next to check
    std::size_t consumedChecks_ = 0;       // checked entries the caller's thread has taken
    ExtractArena arena_;                   // memory of checks begun and writes not yet done
    std::vector<Slot> slots_;
    std::vector<fs::path> targets_;
    std::deque<WriteTask> writes_;
    std::size_t pendingWrites_ = 0;
    std::vector<std::size_t> failedWrites_;
    bool stopping_ = false;
    std::size_t idleWorkers_ = 0;
    static constexpr std::size_t kNobody = static_cast<std::size_t>(-1);
    std::size_t callerAwaits_ = kNobody;  // the entry the caller's thread waits for
    bool callerInBarrier_ = false;
    std::vector<std::unique_ptr<WholeInflater>> workerInflaters_;
    std::vector<std::thread> workers_;
};

}  // namespace

bool ExtractZip(const fs::path& zipFile, const fs::path& destination, ZipExtractReport* report,
                const ZipExtractOptions& options) {
    const std::optional<Bytes> bytes = ReadWholeFile(zipFile);
    if (!bytes) {
        if (report) {
            *report = {};
            report->problems.push_back("cannot read the archive");
        }
        return false;
    }
    return ExtractZip(std::span<const std::uint8_t>(*bytes), destination, report, options);
}

bool ExtractZip(std::span<const std::uint8_t> archive, const fs::path& destination, ZipExtractReport* report,
                const ZipExtractOptions& options) {
    ZipExtractReport local;
    ZipExtractReport& rep = report ? *report : local;
    rep = {};
    const auto fail = [&](std::string why) {
        rep.problems.push_back(std::move(why));
        return false;
    };

    const LeReader r(archive);
    const std::optional<std::size_t> found = FindEndRecord(r);
    EndRecord end;
    if (!found || !ReadEndRecord(r, *found, end)) return fail("not a ZIP archive (no end of central directory)");
    const std::size_t eocd = *found;

    const std::uint32_t centralSize = end.centralSize;
    const std::uint32_t centralOffset = end.centralOffset;
    const std::uint16_t totalEntries = end.totalEntries;
    rep.entries = totalEntries;
    if (eocd >= kZip64LocatorSize && r.Read(kZip64LocatorSignature, eocd - kZip64LocatorSize) == kZip64LocatorSig)
        return fail("ZIP64 archives are not supported");
    if (centralSize == 0xFFFFFFFF || centralOffset == 0xFFFFFFFF) return fail("ZIP64 archives are not supported");
    if (end.diskNumber != 0 || end.centralDisk != 0 || end.entriesOnDisk != totalEntries)
        return fail("multi-volume archives are not supported");
    if (centralSize > eocd || centralOffset > eocd - centralSize) return fail("central directory outside the archive");
    // Bytes in front of the archive (a self-extractor stub) shift every offset.
    const std::size_t base = eocd - centralSize - centralOffset;
    const std::size_t centralStart = base + centralOffset;

    std::error_code ec;
    fs::create_directories(destination, ec);

    // The whole directory first; the entries before a damaged record are
    // still extracted.
    std::vector<PlannedEntry> entries;
    std::optional<std::string> damage;
    std::size_t at = centralStart;
    for (std::size_t i = 0; i < totalEntries; ++i) {
        std::size_t next = 0;
        std::optional<CentralEntry> read = ReadCentralHeader(r, at, eocd, next);
        if (!read) {
            damage = "central directory damaged at entry " + std::to_string(i + 1);
            break;
        }
        CentralEntry& e = *read;
        at = next;
        if (report) rep.names.push_back(e.name);
        // Entry data never reaches into the central directory.
        entries.push_back(Plan(r, std::move(e), base, centralStart));
    }

    std::vector<std::optional<std::string>> outcomes;
    {
        Extraction extraction(entries, destination, options);
        outcomes = extraction.Run();
    }
    bool allExtracted = true;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (outcomes[i]) {
            rep.problems.push_back(entries[i].e.name + ": " + *outcomes[i]);
            allExtracted = false;
        } else {
            ++rep.extracted;
        }
    }
    if (damage) return fail(*damage);
    return allExtracted;
}

}  // namespace galyx
