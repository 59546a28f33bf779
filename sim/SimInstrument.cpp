#include "sim/SimInstrument.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/LittleEndian.h"

namespace galyx::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The instrument's own reading of the wire tables. It deliberately does not
// share the host's constants, so a wrong constant on either side shows up.
namespace wire {
constexpr std::size_t kMaxRequest = 64;
constexpr std::uint8_t kGetVersion = 0x44;
constexpr std::uint8_t kSetClock = 0x47;
constexpr std::uint8_t kRestart = 0xB0;
constexpr std::uint8_t kFile = 0xA0;
constexpr std::uint8_t kReadNext = 0xA1;
constexpr std::uint8_t kCreate = 0xA2;
constexpr std::uint8_t kClose = 0xA4;
constexpr std::uint8_t kWrite = 0xA5;
constexpr std::uint8_t kDelete = 0xA7;
constexpr std::uint8_t kFind = 0xA8;
constexpr std::size_t kLength = 1;      // byte 1: request length
constexpr std::size_t kSubCommand = 2;  // byte 2: file sub-command
constexpr std::size_t kPayload = 3;     // bytes 3..: name or data
constexpr std::size_t kClockRequest = 9;
constexpr std::uint8_t kClockLengthByte = 2;  // the clock request carries 2 in byte 1
constexpr std::size_t kMaxName = 12;
constexpr std::size_t kMaxChunk = 50;
constexpr std::size_t kMaxListing = 0xFFFF;

constexpr std::size_t kReport = 65;
constexpr std::size_t kReportCommand = 1;
constexpr LeU32 kReportAddress{2};
constexpr std::size_t kReportCount = 6;
constexpr std::size_t kMaxReportData = 58;  // bytes 7..64
constexpr std::uint8_t kQuery = 2;
constexpr std::uint8_t kUnlock = 3;
constexpr std::uint8_t kErase = 4;
constexpr std::uint8_t kProgram = 5;
constexpr std::uint8_t kComplete = 6;
constexpr std::uint8_t kReset = 8;
constexpr std::size_t kMaxRegions = 6;
constexpr std::size_t kRegionRecord = 9;
constexpr std::size_t kFirstRecord = 4;
constexpr LeU32 kRecordAddress{1};
constexpr LeU32 kRecordSize{5};
constexpr LeU16 kListingSize{2};  // in the FILE_FIND answer
constexpr std::uint8_t kEndOfRecords = 0xFF;
}  // namespace wire

// mingw's C99 printf is GNU-style; its plain "printf" archetype means the MS one.
#if defined(__MINGW32__)
#define GALYX_PRINTF_LIKE(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define GALYX_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#endif
std::string Format(const char* format, ...) GALYX_PRINTF_LIKE(1, 2);
std::string Format(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Fold(x) == Fold(y); });
}

// '*' any run, '?' one character, letters without regard to case.
bool Glob(const std::string& pattern, const std::string& name) {
    std::size_t p = 0, n = 0, starP = std::string::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() && (pattern[p] == '?' || Fold(pattern[p]) == Fold(name[n]))) {
            ++p;
            ++n;
        } else if (starP != std::string::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// Like a FAT store, "X.*" also matches a name without an extension, so "*.*" matches all.
bool NameMatches(const std::string& pattern, const std::string& name) {
    if (Glob(pattern, name)) return true;
    const bool dotStar = pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, ".*") == 0;
    return dotStar && name.find('.') == std::string::npos &&
           Glob(pattern.substr(0, pattern.size() - 2), name);
}

// True once `deadline` has been reached on a wrapping 32-bit clock.
bool Reached(std::uint32_t now, std::uint32_t since, std::uint32_t after) { return now - since >= after; }

const char* FileRequestName(std::uint8_t sub) {
    switch (sub) {
        case wire::kFind:
            return "FILE_FIND";
        case wire::kReadNext:
            return "FILE_READ_NEXT";
        case wire::kClose:
            return "FILE_CLOSE";
        case wire::kDelete:
            return "FILE_DELETE";
        case wire::kCreate:
            return "FILE_CREATE";
        case wire::kWrite:
            return "FILE_WRITE";
        default:
            return "CMD_FILE";
    }
}

const char* ReportName(std::uint8_t command) {
    switch (command) {
        case wire::kQuery:
            return "BL_QUERY_DEVICE";
        case wire::kUnlock:
            return "BL_UNLOCK_CONFIG";
        case wire::kErase:
            return "BL_ERASE_DEVICE";
        case wire::kProgram:
            return "BL_PROGRAM_DEVICE";
        case wire::kComplete:
            return "BL_PROGRAM_COMPLETE";
        case wire::kReset:
            return "BL_RESET_DEVICE";
        default:
            return "report";
    }
}

}  // namespace

struct SimInstrument::Impl {
    Impl(const SimConfig& c, const SimFaults& f)
        : config(c),
          faults(f),
          mode(c.startInBootloader ? Mode::Bootloader : Mode::Application),
          running(c.version),
          held(c.version),
          firmwareValid(!c.startInBootloader) {
        for (const SimRegion& r : config.regions) {
            flash.emplace_back(static_cast<std::size_t>(r.size) * FlashBytesPerAddress(), 0xFF);
        }
    }

    const SimConfig& config;
    const SimFaults& faults;

    // Presence on the bus; a scheduled change happens `nextAfter` ms after `nextSince`.
    Mode mode;
    int generation = 0;
    std::optional<Mode> next;
    std::uint32_t nextSince = 0;
    std::uint32_t nextAfter = 0;
    FirmwareVersion running;

    // The firmware in flash: its version, and whether it can run. An erase
    // leaves none until every region has been programmed to its complete.
    FirmwareVersion held;
    bool firmwareValid;
    std::size_t completesSinceErase = 0;

    int received = 0;
    std::vector<TranscriptLine> transcript;
    std::vector<std::string> violations;

    // File store, in creation order (a replaced file keeps its place, as in a FAT directory).
    std::vector<std::pair<std::string, Bytes>> files;
    enum class Open { None, Listing, File } open = Open::None;
    std::string listing;
    std::size_t listingPos = 0;
    std::string openFile;
    std::optional<Bytes> clock;

    // Bootloader session: what the host has said since the bootloader appeared.
    std::vector<Bytes> flash;
    bool unlocked = false;
    bool queried = false;
    bool erased = false;
    std::uint32_t eraseTick = 0;
    bool resetReceived = false;
    bool eraseReceived = false;

    std::size_t FlashBytesPerAddress() const { return config.family == 2 ? 2 : 1; }

    void Violation(int number, const char* what, const std::string& text) {
        violations.push_back(Format("#%d %s: %s", number, what, text.c_str()));
    }

    // Changes presence at `tick`; every change is a new enumeration.
    void Enter(Mode m, std::uint32_t tick) {
        mode = m;
        ++generation;
        next.reset();
        if (m == Mode::Application) {
            open = Open::None;
        } else if (m == Mode::Bootloader) {
            unlocked = queried = erased = false;
            if (faults.bootloaderVanishes) Schedule(Mode::Absent, tick, faults.vanishAfterMs);
        }
    }
    void Schedule(Mode m, std::uint32_t since, std::uint32_t after) {
        next = m;
        nextSince = since;
        nextAfter = after;
    }
    // Carries out every scheduled change that is due by `now`, each at its own tick.
    void Update(std::uint32_t now) {
        while (next && Reached(now, nextSince, nextAfter)) {
            const Mode m = *next;
            const std::uint32_t at = nextSince + nextAfter;
            Enter(m, at);
            if (m == Mode::Application) running = held;
        }
    }
    // Unplugged: absent, with nothing scheduled to bring it back.
    void LeaveForGood(std::uint32_t now) { Enter(Mode::Absent, now); }

    int Record(const std::uint8_t* data, std::size_t length, std::uint32_t tick, bool bootloader) {
        TranscriptLine line;
        line.number = ++received;
        line.tick = tick;
        line.bootloader = bootloader;
        if (data && length) line.bytes.assign(data, data + length);
        transcript.push_back(std::move(line));
        return received;
    }

    // --- application firmware ---

    void CheckFixed(int n, const char* what, std::size_t length, const std::uint8_t* d, std::size_t expected,
                    std::uint8_t lengthByte) {
        if (length != expected) Violation(n, what, Format("%zu bytes sent, expected %zu", length, expected));
        if (d[wire::kLength] != lengthByte)
            Violation(n, what, Format("byte 1 is %u, expected %u", d[wire::kLength], lengthByte));
    }
    void CheckLengthByte(int n, const char* what, std::size_t length, const std::uint8_t* d) {
        if (d[wire::kLength] != length)
            Violation(n, what, Format("byte 1 is %u, expected %zu", d[wire::kLength], length));
    }
    // The name in bytes 3.. up to its NUL, which must be the last byte sent.
    std::string Name(int n, const char* what, std::size_t length, const std::uint8_t* d) {
        const std::uint8_t* begin = d + wire::kPayload;
        const std::uint8_t* end = d + std::max(length, wire::kPayload);
        const std::uint8_t* nul = std::find(begin, end, 0);
        std::string name(begin, nul);
        if (nul == end) {
            Violation(n, what, "name not followed by NUL");
        } else if (nul != end - 1) {
            Violation(n, what, Format("%td bytes after the name's NUL", end - 1 - nul));
        }
        if (name.empty()) Violation(n, what, "empty name");
        if (name.size() > wire::kMaxName)
            Violation(n, what, Format("name has %zu characters, at most %zu", name.size(), wire::kMaxName));
        return name;
    }
    void CheckNothingOpen(int n, const char* what) {
        if (open == Open::Listing) Violation(n, what, "a listing is still open, no FILE_CLOSE");
        if (open == Open::File) Violation(n, what, "a file is still open, no FILE_CLOSE");
    }
    std::vector<std::pair<std::string, Bytes>>::iterator FindFile(const std::string& name) {
        return std::find_if(files.begin(), files.end(),
                            [&](const auto& f) { return SameName(f.first, name); });
    }

    std::optional<Bytes> App(int n, const std::uint8_t* d, std::size_t length, std::uint32_t now) {
        if (length < 2) {
            Violation(n, "request", Format("%zu bytes sent, at least 2 expected", length));
            return std::nullopt;
        }
        if (length > wire::kMaxRequest) {
            Violation(n, "request", Format("%zu bytes sent, at most %zu", length, wire::kMaxRequest));
            return std::nullopt;
        }
        switch (d[0]) {
            case wire::kGetVersion:
                CheckFixed(n, "CMD_GET_VERSION", length, d, 2, 2);
                return Bytes{wire::kGetVersion, 4, static_cast<std::uint8_t>(VersionMinor(running)),
                             static_cast<std::uint8_t>(VersionMajor(running))};
            case wire::kSetClock:
                CheckFixed(n, "CMD_SET_CLOCK", length, d, wire::kClockRequest, wire::kClockLengthByte);
                if (length >= wire::kClockRequest) SetClock(n, d);
                return Bytes{wire::kSetClock, 2};
            case wire::kRestart:
                CheckFixed(n, "CMD_RESTART_BOOTLOADER", length, d, 2, 2);
                Enter(Mode::Absent, now);
                if (!faults.noBootloader)
                    Schedule(Mode::Bootloader, now,
                             faults.lateBootloaderMs != 0 ? faults.lateBootloaderMs : config.bootloaderDelayMs);
                return std::nullopt;
            case wire::kFile:
                if (length < 3) {
                    Violation(n, "CMD_FILE", "no sub-command");
                    return std::nullopt;
                }
                return File(n, d, length);
            default:
                Violation(n, "request", Format("unknown command code 0x%02X", d[0]));
                return std::nullopt;
        }
    }

    void SetClock(int n, const std::uint8_t* d) {
        struct Field {
            const char* name;
            int min, max;
        };
        static constexpr Field kFields[] = {{"month", 1, 12}, {"day", 1, 31},    {"day of the week", 1, 7},
                                            {"hour", 0, 23},  {"minute", 0, 59}, {"second", 0, 59}};
        for (std::size_t i = 0; i < std::size(kFields); ++i) {
            const int v = d[3 + i];
            if (v < kFields[i].min || v > kFields[i].max)
                Violation(n, "CMD_SET_CLOCK",
                          Format("%s is %d, expected %d to %d", kFields[i].name, v, kFields[i].min,
                                 kFields[i].max));
        }
        clock = Bytes(d + 2, d + wire::kClockRequest);
    }

    std::optional<Bytes> File(int n, const std::uint8_t* d, std::size_t length) {
        const std::uint8_t sub = d[wire::kSubCommand];
        const char* what = FileRequestName(sub);
        switch (sub) {
            case wire::kFind: {
                CheckLengthByte(n, what, length, d);
                const std::string pattern = Name(n, what, length, d);
                CheckNothingOpen(n, what);
                listing.clear();
                for (const auto& f : files) {
                    if (!NameMatches(pattern, f.first)) continue;
                    if (!listing.empty()) listing += '\n';
                    listing += f.first;
                }
                if (listing.size() > wire::kMaxListing) listing.resize(wire::kMaxListing);
                listingPos = 0;
                open = Open::Listing;
                Bytes answer{wire::kFile, 4, 0, 0};
                if (!StoreLe(answer, wire::kListingSize, static_cast<std::uint16_t>(listing.size()))) return std::nullopt;
                return answer;
            }
            case wire::kReadNext: {
                CheckFixed(n, what, length, d, 3, 3);
                if (open != Open::Listing) {
                    Violation(n, what, "no listing open");
                    return Bytes{wire::kFile, 2};
                }
                if (listingPos >= listing.size()) {
                    Violation(n, what, "no listing bytes left");
                    return Bytes{wire::kFile, 2};
                }
                const std::size_t chunk = std::min(listing.size() - listingPos, wire::kMaxChunk);
                Bytes answer{wire::kFile, static_cast<std::uint8_t>(chunk + 2)};
                answer.insert(answer.end(), listing.begin() + listingPos,
                              listing.begin() + listingPos + chunk);
                listingPos += chunk;
                return answer;
            }
            case wire::kClose:
                CheckFixed(n, what, length, d, 3, 3);
                open = Open::None;
                return Bytes{wire::kFile, 2};
            case wire::kDelete: {
                CheckLengthByte(n, what, length, d);
                const std::string name = Name(n, what, length, d);
                CheckNothingOpen(n, what);
                if (open == Open::File && SameName(openFile, name)) open = Open::None;
                auto it = FindFile(name);
                if (it != files.end()) files.erase(it);
                return Bytes{wire::kFile, 2};
            }
            case wire::kCreate: {
                CheckLengthByte(n, what, length, d);
                const std::string name = Name(n, what, length, d);
                CheckNothingOpen(n, what);
                auto it = FindFile(name);
                if (it != files.end()) {
                    *it = {name, Bytes{}};
                } else {
                    files.emplace_back(name, Bytes{});
                }
                open = Open::File;
                openFile = name;
                return Bytes{wire::kFile, 3, 0};
            }
            case wire::kWrite: {
                CheckLengthByte(n, what, length, d);
                const std::size_t k = length - wire::kPayload;
                if (k < 1 || k > wire::kMaxChunk)
                    Violation(n, what, Format("%zu data bytes, expected 1 to %zu", k, wire::kMaxChunk));
                if (open != Open::File) {
                    Violation(n, what, "no file open");
                    return Bytes{wire::kFile, 2};
                }
                auto it = FindFile(openFile);
                if (it != files.end()) it->second.insert(it->second.end(), d + wire::kPayload, d + length);
                return Bytes{wire::kFile, 2};
            }
            default:
                Violation(n, "CMD_FILE", Format("unknown sub-command 0x%02X", sub));
                return std::nullopt;
        }
    }

    // --- bootloader ---

    std::optional<BootAnswer> Boot(int n, const std::uint8_t* d, std::size_t length, std::uint32_t now) {
        if (length != wire::kReport) {
            Violation(n, "report", Format("length %zu, expected %zu", length, wire::kReport));
            return std::nullopt;
        }
        if (d[0] != 0) {
            Violation(n, "report", Format("report id %u, expected 0", d[0]));
            return std::nullopt;
        }
        const std::uint8_t command = d[wire::kReportCommand];
        const char* what = ReportName(command);
        switch (command) {
            case wire::kUnlock:
                if (d[2] != 0) Violation(n, what, Format("byte 2 is %u, expected 0", d[2]));
                unlocked = true;
                return std::nullopt;
            case wire::kQuery: {
                queried = true;
                if (erased && faults.eraseNeverCompletes) return std::nullopt;
                BootAnswer answer{QueryAnswer(), now};
                if (erased && !Reached(now, eraseTick, config.eraseMs))
                    answer.readyTick = eraseTick + config.eraseMs;
                return answer;
            }
            case wire::kErase:
                if (!unlocked) Violation(n, what, "before BL_UNLOCK_CONFIG");
                if (!queried) Violation(n, what, "before BL_QUERY_DEVICE");
                for (Bytes& f : flash) std::fill(f.begin(), f.end(), 0xFF);
                erased = eraseReceived = true;
                eraseTick = now;
                firmwareValid = false;
                completesSinceErase = 0;
                return std::nullopt;
            case wire::kProgram:
                Program(n, d, now);
                return std::nullopt;
            case wire::kComplete:
                if (erased && ++completesSinceErase >= config.regions.size()) {
                    firmwareValid = true;
                    if (config.versionAfterReset != 0) held = config.versionAfterReset;
                }
                return std::nullopt;
            case wire::kReset:
                resetReceived = true;
                Enter(Mode::Absent, now);
                // Without a firmware that can run, the bootloader starts again.
                if (config.returnAfterReset)
                    Schedule(firmwareValid ? Mode::Application : Mode::Bootloader, now, config.returnAfterResetMs);
                return std::nullopt;
            default:
                Violation(n, "report", Format("unknown command %u", command));
                return std::nullopt;
        }
    }

    Bytes QueryAnswer() const {
        Bytes r(wire::kReport, 0);
        r[1] = wire::kQuery;
        r[2] = config.bytesPerPacket;
        r[3] = config.family;
        std::size_t at = wire::kFirstRecord;
        const std::size_t count = std::min(config.regions.size(), wire::kMaxRegions);
        for (std::size_t i = 0; i < count; ++i, at += wire::kRegionRecord) {
            r[at] = config.regions[i].type;
            // Six records always fit the report.
            if (!StoreLe(r, wire::kRecordAddress, config.regions[i].address, at) ||
                !StoreLe(r, wire::kRecordSize, config.regions[i].size, at))
                break;
        }
        if (count < wire::kMaxRegions) r[at] = wire::kEndOfRecords;
        return r;
    }

    void Program(int n, const std::uint8_t* d, std::uint32_t now) {
        const char* what = "BL_PROGRAM_DEVICE";
        const std::uint32_t address = LeReader(d, wire::kReport).Read(wire::kReportAddress).value_or(0);
        const std::size_t c = d[wire::kReportCount];
        if (!erased) {
            Violation(n, what, "before BL_ERASE_DEVICE");
        } else if (!Reached(now, eraseTick, config.eraseMs)) {
            Violation(n, what, "while the erase is still running");
        }
        if (c > config.bytesPerPacket)
            Violation(n, what, Format("%zu data bytes, at most %u per packet", c, config.bytesPerPacket));
        if (c > wire::kMaxReportData) return;  // cannot be laid out in a report
        for (std::size_t i = 0; i < config.regions.size(); ++i) {
            const SimRegion& r = config.regions[i];
            const std::uint64_t offset = static_cast<std::uint64_t>(address) - r.address;
            if (address < r.address || offset + c > flash[i].size()) continue;
            // Flash bits only go from 1 to 0 without an erase.
            const std::uint8_t* data = d + wire::kReport - c;
            for (std::size_t j = 0; j < c; ++j) flash[i][offset + j] &= data[j];
            return;
        }
        Violation(n, what,
                  Format("%zu bytes at 0x%X outside every region", c, static_cast<unsigned>(address)));
    }
};

SimInstrument::SimInstrument(ISimClock& clock, SimConfig config, SimFaults faults)
    : clock_(clock),
      config_(std::move(config)),
      faults_(faults),
      impl_(std::make_shared<Impl>(config_, faults_)) {}

SimInstrument::Mode SimInstrument::CurrentMode() {
    std::lock_guard lock(mutex_);
    impl_->Update(clock_.GetTickCount());
    return impl_->mode;
}

int SimInstrument::Generation() {
    std::lock_guard lock(mutex_);
    impl_->Update(clock_.GetTickCount());
    return impl_->generation;
}

std::optional<std::vector<std::uint8_t>> SimInstrument::HandleAppRequest(const std::uint8_t* data,
                                                                         std::size_t length) {
    std::lock_guard lock(mutex_);
    Impl& s = *impl_;
    const std::uint32_t now = clock_.GetTickCount();
    s.Update(now);
    if (s.mode != Mode::Application) return std::nullopt;  // nothing on the bus receives it
    const int n = s.Record(data, length, now, false);
    std::optional<Bytes> answer = s.App(n, data, length, now);
    if (answer && length >= 1 && data[0] == wire::kGetVersion && faults_.versionUnanswered) answer.reset();
    if (answer && n == faults_.shortAnswer && !answer->empty()) answer->pop_back();
    if (faults_.silentAfter && n >= faults_.silentAfter) answer.reset();
    if (n == faults_.unplugAfter) {
        s.LeaveForGood(now);
        answer.reset();
    }
    return answer;
}

std::optional<SimInstrument::BootAnswer> SimInstrument::HandleBootloaderReport(const std::uint8_t* data,
                                                                               std::size_t length) {
    std::lock_guard lock(mutex_);
    Impl& s = *impl_;
    const std::uint32_t now = clock_.GetTickCount();
    s.Update(now);
    if (s.mode != Mode::Bootloader) return std::nullopt;
    const int n = s.Record(data, length, now, true);
    std::optional<BootAnswer> answer = s.Boot(n, data, length, now);
    if (answer && n == faults_.shortAnswer && !answer->report.empty()) answer->report.pop_back();
    if (faults_.silentAfter && n >= faults_.silentAfter) answer.reset();
    if (n == faults_.unplugAfter) {
        s.LeaveForGood(now);
        answer.reset();
    }
    return answer;
}

void SimInstrument::PowerCycle() {
    std::lock_guard lock(mutex_);
    // Whatever hung it is gone with the power.
    faults_ = SimFaults{};
    Impl& s = *impl_;
    s.Enter(s.firmwareValid ? Mode::Application : Mode::Bootloader, clock_.GetTickCount());
    if (s.firmwareValid) s.running = s.held;
}

bool SimInstrument::FirmwareValid() {
    std::lock_guard lock(mutex_);
    return impl_->firmwareValid;
}

FirmwareVersion SimInstrument::HeldVersion() {
    std::lock_guard lock(mutex_);
    return impl_->held;
}

void SimInstrument::Unplug() {
    std::lock_guard lock(mutex_);
    impl_->LeaveForGood(clock_.GetTickCount());
}

void SimInstrument::PlugBack() {
    std::lock_guard lock(mutex_);
    impl_->Enter(Mode::Application, clock_.GetTickCount());
}

std::map<std::string, std::vector<std::uint8_t>> SimInstrument::Files() {
    std::lock_guard lock(mutex_);
    return {impl_->files.begin(), impl_->files.end()};
}

void SimInstrument::PutFile(const std::string& name, std::vector<std::uint8_t> contents) {
    std::lock_guard lock(mutex_);
    auto it = impl_->FindFile(name);
    if (it != impl_->files.end()) {
        *it = {name, std::move(contents)};
    } else {
        impl_->files.emplace_back(name, std::move(contents));
    }
}

std::vector<std::uint8_t> SimInstrument::Flash(int regionIndex) {
    std::lock_guard lock(mutex_);
    if (regionIndex < 0 || static_cast<std::size_t>(regionIndex) >= impl_->flash.size()) return {};
    return impl_->flash[static_cast<std::size_t>(regionIndex)];
}

std::vector<TranscriptLine> SimInstrument::Transcript() {
    std::lock_guard lock(mutex_);
    return impl_->transcript;
}

std::vector<std::string> SimInstrument::Violations() {
    std::lock_guard lock(mutex_);
    return impl_->violations;
}

FirmwareVersion SimInstrument::RunningVersion() {
    std::lock_guard lock(mutex_);
    impl_->Update(clock_.GetTickCount());
    return impl_->running;
}

bool SimInstrument::ResetReceived() {
    std::lock_guard lock(mutex_);
    return impl_->resetReceived;
}

bool SimInstrument::EraseReceived() {
    std::lock_guard lock(mutex_);
    return impl_->eraseReceived;
}

std::optional<std::vector<std::uint8_t>> SimInstrument::LastClock() {
    std::lock_guard lock(mutex_);
    return impl_->clock;
}

namespace {

// A store name as a file name of this computer: no folder separators, no "." or "..".
std::string SafeFileName(std::string name) {
    for (char& c : name) {
        if (c == '/' || c == '\\' || c == '\0') c = '_';
    }
    if (name.empty() || name == "." || name == "..") name = "_" + name;
    return name;
}

bool WriteBytes(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out.flush());
}

bool WriteText(const std::filesystem::path& path, const std::string& text) {
    return WriteBytes(path, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

bool SimInstrument::WriteState(const std::filesystem::path& dir) {
    std::vector<std::pair<std::string, Bytes>> files;
    std::vector<Bytes> flash;
    std::vector<TranscriptLine> transcript;
    std::vector<std::string> violations;
    {
        std::lock_guard lock(mutex_);
        files = impl_->files;
        flash = impl_->flash;
        transcript = impl_->transcript;
        violations = impl_->violations;
    }
    std::error_code ec;
    const std::filesystem::path filesDir = dir / "files";
    std::filesystem::remove_all(filesDir, ec);
    std::filesystem::create_directories(filesDir, ec);
    if (ec) return false;
    bool ok = true;
    for (const auto& [name, contents] : files) {
        ok = WriteBytes(filesDir / SafeFileName(name), contents.data(), contents.size()) && ok;
    }
    for (std::size_t i = 0; i < flash.size(); ++i) {
        const SimRegion& r = config_.regions[i];
        const std::string name = Format("flash-%u-%x.bin", r.type, static_cast<unsigned>(r.address));
        ok = WriteBytes(dir / name, flash[i].data(), flash[i].size()) && ok;
    }
    std::string text;
    for (const TranscriptLine& line : transcript) {
        text += std::to_string(line.number);
        for (std::uint8_t b : line.bytes) text += Format(" %02x", b);
        text += '\n';
    }
    ok = WriteText(dir / "transcript.txt", text) && ok;
    text.clear();
    for (const std::string& v : violations) text += v + '\n';
    ok = WriteText(dir / "violations.txt", text) && ok;
    FirmwareVersion held = 0;
    bool valid = false;
    {
        std::lock_guard lock(mutex_);
        held = impl_->held;
        valid = impl_->firmwareValid;
    }
    ok = WriteText(dir / "instrument.txt", Format("version %u.%u\nfirmware %s\n", VersionMajor(held),
                                                  VersionMinor(held), valid ? "valid" : "erased")) &&
         ok;
    return ok;
}

bool SimInstrument::ReadState(const std::filesystem::path& dir) {
    std::ifstream state(dir / "instrument.txt");
    if (!state) return false;
    unsigned major = 0, minor = 0;
    std::string word, firmware;
    std::string line;
    bool haveVersion = false;
    while (std::getline(state, line)) {
        if (std::sscanf(line.c_str(), "version %u.%u", &major, &minor) == 2) haveVersion = true;
        if (line.rfind("firmware ", 0) == 0) firmware = line.substr(9);
    }
    if (!haveVersion || (firmware != "valid" && firmware != "erased")) return false;
    std::error_code ec;
    std::vector<std::pair<std::string, Bytes>> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "files", ec)) {
        std::ifstream in(entry.path(), std::ios::binary);
        files.emplace_back(entry.path().filename().string(),
                           Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
    std::lock_guard lock(mutex_);
    Impl& s = *impl_;
    for (auto& [name, contents] : files) {
        auto it = s.FindFile(name);
        if (it != s.files.end()) {
            it->second = std::move(contents);
        } else {
            s.files.emplace_back(name, std::move(contents));
        }
    }
    for (std::size_t i = 0; i < s.flash.size(); ++i) {
        const SimRegion& r = config_.regions[i];
        std::ifstream in(dir / Format("flash-%u-%x.bin", r.type, static_cast<unsigned>(r.address)), std::ios::binary);
        if (!in) continue;
        const Bytes bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
        std::copy_n(bytes.begin(), std::min(bytes.size(), s.flash[i].size()), s.flash[i].begin());
    }
    s.held = MakeFirmwareVersion(major, minor);
    s.firmwareValid = firmware == "valid";
    // As after a power cycle.
    s.Enter(s.firmwareValid ? Mode::Application : Mode::Bootloader, clock_.GetTickCount());
    s.running = s.held;
    return true;
}

}  // namespace galyx::sim
