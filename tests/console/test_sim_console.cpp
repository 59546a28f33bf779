// galyx-updater-sim --console end to end, as a subprocess: exit codes, what it
// prints, and the instrument's final file store and flash.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "bundle/ZipExtractor.h"
#include "common/MemoryRegion.h"
#include "common/Texts.h"
#include "programming/HexLoader.h"
#include "sim/SimInstrument.h"
#include "support/FileContents.h"
#include "tools/galyx-bundle/ZipWriter.h"

namespace galyx {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

using galyx::test::ReadBytes;
using galyx::test::ReadText;

// Runs the simulator program through the shell and compares what it leaves behind: exit code,
// printed text, log, and the files, flash and transcript saved with --state-out. The fixture gives
// each test a fresh folder, and RunSim puts the app data, the history and the captured output
// there. Most expectations are built from the updater's own texts, extractor and hex loader, so
// they follow a change in those. Runs made within one test share the app data, while an
// instrument's state passes between them only through --state-out and --state-in.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct SimRun {
    // Stays -1 when the program did not exit by itself, for example when a signal ended it.
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Owns the folder that everything a test writes goes into; it is emptied before the test and
// removed after it.
class SimConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Static, because gtest makes a new fixture object for each test. Together with the
        // process id it keeps the folder names apart, also between test programs running at once.
        static int counter = 0;
        dir_ = fs::temp_directory_path() / ("galyx-simcon-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Blocks until the program ends. The arguments go into the shell command as they are, so a
    // caller must quote a path that may hold spaces. A second call in the same test overwrites the
    // captured output but finds the app data of the first. Standard input is empty, so a run
    // cannot wait for someone to type.
    SimRun RunSim(const std::string& args) {
        const fs::path out = dir_ / "stdout.txt";
        const fs::path err = dir_ / "stderr.txt";
        const std::string command = std::string("'") + GALYX_SIM_PROGRAM + "' --console --time-scale 50 --app-data '" +
                                    (dir_ / "appdata").string() + "' --history '" +
                                    (dir_ / "history.jsonl").string() + "' " + args + " >'" + out.string() + "' 2>'" +
                                    err.string() + "' </dev/null";
        const int status = std::system(command.c_str());
        SimRun run;
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = ReadText(out);
        run.err = ReadText(err);
        return run;
    }
    fs::path WorkFolder() const { return dir_ / "appdata" / texts::kWorkFolderName; }

    fs::path dir_;
};

// Follows one successful update through the printed text, the file store, the flash and finally
// the transcript of the reports.
TEST_F(SimConsoleTest, SuccessLeavesTheBundleOnTheInstrument) {
    const fs::path state = dir_ / "state";
    const SimRun run = RunSim("--state-out '" + state.string() + "'");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

    // What the user reads: title, the three status texts in order, the result.
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "VARNEX gaLyx Firmware Updater - Version 1.62");
    std::vector<std::string> statuses;
    for (const std::string& line : lines)
        if (line == texts::kStatusUpdating || line == texts::kStatusRestarting || line == texts::kStatusFinalizing)
            statuses.push_back(line);
    EXPECT_EQ(statuses, (std::vector<std::string>{texts::kStatusUpdating, texts::kStatusRestarting,
                                                   texts::kStatusFinalizing}));
    EXPECT_EQ(lines.back(), std::string("[information] ") + texts::kSuccess);
    // Not a terminal: the push prints a line per 10 %, rising, each once. (How
    // far it gets depends on timing: progress messages the UI handles after the
    // push has handed over count against the programming total, as designed.)
    std::vector<int> pushProgress;
    // The prefix is 11 characters long, so "  progress 30%" leaves "30%", and stoi stops at the
    // percent sign.
    for (auto it = std::find(lines.begin(), lines.end(), texts::kStatusUpdating) + 1;
         it != lines.end() && it->rfind("  progress ", 0) == 0; ++it)
        pushProgress.push_back(std::stoi(it->substr(11)));
    ASSERT_GE(pushProgress.size(), 2u);
    EXPECT_EQ(pushProgress.front(), 0);
    std::vector<int> rising;
    // Takes the strictly rising start of the list: 0, 10, 20, 0 gives 0, 10, 20 and leaves the
    // last 0 to the loop further down.
    for (std::size_t i = 0; i < pushProgress.size() && (i == 0 || pushProgress[i] > pushProgress[i - 1]); ++i)
        rising.push_back(pushProgress[i]);
    // Entry i must be 10 * i, so a skipped step fails as well as a repeated one.
    for (std::size_t i = 0; i < rising.size(); ++i) EXPECT_EQ(rising[i], static_cast<int>(10 * i)) << i;
    // After the rise only the drop to 0 for the bootloader wait may follow.
    for (std::size_t i = rising.size(); i < pushProgress.size(); ++i) EXPECT_EQ(pushProgress[i], 0);

    // The bundle as the updater itself extracts it.
    const fs::path bundle = dir_ / "bundle";
    ASSERT_TRUE(ExtractZip(GALYX_SAMPLE_BUNDLE_PATH, bundle));
    // The marker does not come from the payload folder; the update adds it, so it is put into the
    // set by hand.
    std::set<std::string> expectedNames{texts::kMarkerFileName};
    for (const auto& entry : fs::directory_iterator(bundle / texts::kPayloadFolderName)) {
        const std::string name = entry.path().filename().string();
        expectedNames.insert(name);
        EXPECT_EQ(ReadBytes(state / "files" / name), ReadBytes(entry.path())) << name;
    }
    std::set<std::string> storedNames;
    for (const auto& entry : fs::directory_iterator(state / "files")) storedNames.insert(entry.path().filename().string());
    EXPECT_EQ(storedNames, expectedNames);
    // The marker holds the version found before the update, minor number first: 50 is 0x32, then
    // 1.
    EXPECT_EQ(ReadBytes(state / "files" / texts::kMarkerFileName), (Bytes{0x32, 0x01}));  // was 1.50

    // Flash holds the image loaded into the default memory map.
    fs::path image;
    for (const auto& entry : fs::directory_iterator(bundle))
        if (entry.path().extension() == ".hex") image = entry.path();
    ASSERT_FALSE(image.empty());
    // The run was given no --memory-map, so the default configuration has to describe the regions
    // it used.
    const sim::SimConfig defaults;
    RegionTable table;
    table.regionCount = static_cast<int>(defaults.regions.size());
    for (std::size_t i = 0; i < defaults.regions.size(); ++i) {
        MemoryRegion& r = table.regions[i];
        r.type = defaults.regions[i].type;
        r.address = defaults.regions[i].address;
        r.size = defaults.regions[i].size;
        r.bufferSize = r.size;
        r.buffer = std::make_unique<std::uint8_t[]>(r.bufferSize);
        // Erased flash reads as 0xFF. Bytes that no record of the image covers must have that
        // value too, since whole regions are compared.
        std::fill_n(r.buffer.get(), r.bufferSize, 0xFF);
    }
    HexLoadError error;
    ASSERT_TRUE(LoadHexImage(image, table, &error)) << error.line << ": " << error.reason;
    for (std::size_t i = 0; i < defaults.regions.size(); ++i) {
        char name[64];
        // The name carries the type in decimal and the address in hexadecimal: type 1 at 0x800 is
        // flash-1-800.bin.
        std::snprintf(name, sizeof name, "flash-%u-%x.bin", unsigned{defaults.regions[i].type},
                      unsigned{defaults.regions[i].address});
        const Bytes expected(table.regions[i].buffer.get(), table.regions[i].buffer.get() + table.regions[i].bufferSize);
        EXPECT_EQ(ReadBytes(state / name), expected) << name;
    }

    // The bootloader's last report is the reset; then the instrument, back with
    // its new firmware, is asked for its version and gets the clock.
    const std::vector<std::string> transcript = Lines(ReadText(state / "transcript.txt"));
    ASSERT_GE(transcript.size(), 3u);
    // Drops the leading number of a transcript line and returns the rest as text, so "12 44 02"
    // gives "44" and "02".
    auto bytesOf = [](const std::string& line) {
        std::istringstream in(line);
        std::string number, byte;
        std::vector<std::string> bytes;
        in >> number;
        while (in >> byte) bytes.push_back(byte);
        return bytes;
    };
    const auto reset = bytesOf(transcript[transcript.size() - 3]);
    ASSERT_EQ(reset.size(), 65u);
    // The command of a bootloader report is its second byte, unlike the two application requests
    // below, which start with theirs.
    EXPECT_EQ(reset[1], "08");
    EXPECT_EQ(bytesOf(transcript[transcript.size() - 2]), (std::vector<std::string>{"44", "02"}));
    const auto clockRequest = bytesOf(transcript.back());
    ASSERT_EQ(clockRequest.size(), 9u);
    EXPECT_EQ(clockRequest[0], "47");
    EXPECT_EQ(ReadText(state / "violations.txt"), "");
    EXPECT_FALSE(fs::exists(WorkFolder()));
}

struct Outcome {
    // Becomes the last part of the test's name, so it must be unique and free of spaces and
    // punctuation.
    const char* name;
    std::string args;
    int exitCode;
    std::string lastBox;  // the final message as printed
    std::string cause;    // the line below it, for a failed update
};

// Joins the folder and RunSim of the fixture with one table row for each test.
class SimConsoleOutcomeTest : public SimConsoleTest, public ::testing::WithParamInterface<Outcome> {};

// Compares only the end of the output, because the progress lines before it depend on timing.
TEST_P(SimConsoleOutcomeTest, ExitCodeFollowsTheFinalMessage) {
    const Outcome& o = GetParam();
    const SimRun run = RunSim(o.args);
    EXPECT_EQ(run.exitCode, o.exitCode) << run.out << run.err;
    // The table is for runs that end without an update, so a row expecting 0 would be a mistake.
    EXPECT_NE(run.exitCode, 0);
    const std::string out = run.out;
    const std::string tail = o.lastBox + "\n" + (o.cause.empty() ? "" : o.cause + "\n");
    // Must stop the test here: with a shorter output the unsigned subtraction below would wrap and
    // substr would throw.
    ASSERT_GE(out.size(), tail.size()) << out;
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
    EXPECT_FALSE(fs::exists(WorkFolder()));
}

// The word in brackets is the kind of message box and does not decide the exit code: no devices is
// a warning and up to date an information, yet both end with 2.
const std::string kErrorLine = std::string("[error] ") + texts::kError;
const std::string kNoDevicesLine = std::string("[warning] ") + texts::kNoDevices;
const std::string kUpToDateLine = std::string("[information] ") + texts::kUpToDate;

// Exit code 2 stands for runs with nothing to update or a declined recovery, 1 for runs that
// failed. Failures during the update print their cause on a line of its own; CannotBeOpened has
// the reason inside the message, so its cause is empty.
INSTANTIATE_TEST_SUITE_P(
    Runs, SimConsoleOutcomeTest,
    ::testing::Values(Outcome{"NoInstrument", "--no-instrument", 2, kNoDevicesLine, ""},
                      Outcome{"UpToDate", "--instrument-version 1.62", 2, kUpToDateLine, ""},
                      Outcome{"NewerThanBundle", "--instrument-version 2.0", 2, kUpToDateLine, ""},
                      // The sample bundle is made from a fixed seed, so each fault meets the same file.
                      Outcome{"SilentDuringPush", "--fault silent-after=30", 1, kErrorLine,
                              "Copying \"BTN002.BMP\" to the device failed while creating it: no answer within 1 s."},
                      Outcome{"UnpluggedDuringPush", "--fault unplug-after=200", 1, kErrorLine,
                              "Copying \"BTN008.BMP\" to the device failed at byte 300: the device was disconnected."},
                      Outcome{"ShortAnswer", "--fault short-answer=5", 1, kErrorLine,
                              "Copying \"BTN001.BMP\" to the device failed at byte 0: a short answer (1 of 2 bytes)."},
                      Outcome{"NoBootloader", "--fault no-bootloader", 1, kErrorLine,
                              "The device did not come back in its bootloader within 31 s of the restart request."},
                      Outcome{"BootloaderVanishes", "--fault bootloader-vanishes", 1, kErrorLine,
                              "The device appeared in its bootloader but was gone before it could be opened within 15 s."},
                      Outcome{"EraseNeverCompletes", "--fault erase-never-completes", 1, kErrorLine,
                              "Erasing the device failed: no answer within 30 s."},
                      Outcome{"CannotBeOpened", "--open-fails busy", 1,
                              std::string("[warning] ") + texts::kCannotOpenPrefix + "another program is using it.", ""},
                      Outcome{"BackWithTheOldFirmware", "--version-after-reset 1.50", 1, kErrorLine,
                              "The device restarted with firmware 1.50 instead of 1.62."},
                      Outcome{"RecoveryDeclined", "--start-in-bootloader --answer no", 2,
                              std::string("[question] ") + texts::kRecoveryQuestion + " no", ""},
                      // Nobody answered the version: no instrument counts as found.
                      Outcome{"VersionUnanswered", "--fault version-unanswered", 2, kNoDevicesLine, ""}),
    [](const ::testing::TestParamInfo<Outcome>& info) { return std::string(info.param.name); });

TEST_F(SimConsoleTest, RecoveryProgramsAnInstrumentWaitingInItsBootloader) {
    const fs::path state = dir_ / "state";
    const SimRun run = RunSim("--start-in-bootloader --state-out " + state.string());
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    // No --answer is given, and the question is still answered with yes; the RecoveryDeclined row
    // covers the other answer.
    EXPECT_NE(run.out.find(std::string("[question] ") + texts::kRecoveryQuestion + " yes\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(texts::kStatusChecking), std::string::npos) << run.out;
    // From the last bracket to the end there must be only the success message, so nothing may be
    // printed after it.
    EXPECT_EQ(run.out.substr(run.out.rfind('[')), std::string("[information] ") + texts::kSuccess + "\n");
    EXPECT_EQ(ReadText(state / "violations.txt"), "");
    EXPECT_TRUE(fs::is_empty(state / "files")) << "recovery copies no files";
}

TEST_F(SimConsoleTest, AnInstrumentThatDoesNotComeBackIsStillAnUpdateNotConfirmed) {
    const fs::path logFile = dir_ / "run.log";
    const SimRun run = RunSim("--no-return --log " + logFile.string());
    // The reset was sent and the update counts as done, hence 0; that nobody confirmed it is
    // looked up in the log.
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(ReadText(logFile).find("updated, not confirmed: nothing answered within 30 s of the reset"),
              std::string::npos)
        << ReadText(logFile);
}

TEST_F(SimConsoleTest, TheSavedStateCarriesAnInstrumentIntoTheNextRun) {
    // Cut off mid-push, then turned off and on: the next run starts from what
    // the first left in its store and flash, and finishes the job.
    const fs::path first = dir_ / "first", second = dir_ / "second";
    EXPECT_EQ(RunSim("--fault unplug-after=2560 --state-out " + first.string()).exitCode, 1);
    // The cut came while files were being copied, before programming, so the old firmware is still
    // whole.
    EXPECT_EQ(ReadText(first / "instrument.txt"), "version 1.50\nfirmware valid\n");
    const SimRun again = RunSim("--state-in " + first.string() + " --state-out " + second.string());
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_EQ(ReadText(second / "instrument.txt"), "version 1.62\nfirmware valid\n");
    // The second run found version 1.50 on the instrument again, so its marker names that version
    // and not 1.62.
    EXPECT_EQ(ReadBytes(second / "files" / texts::kMarkerFileName), (Bytes{0x32, 0x01}));
    EXPECT_NE(RunSim("--state-in " + (dir_ / "nowhere").string()).err.find("no saved state"), std::string::npos);
}

// Builds an archive with a version and a payload folder but no .hex file, and expects the start-up
// to end with exit code 3.
TEST_F(SimConsoleTest, BundleWithoutImageCannotBeExtracted) {
    tool::ZipWriter zip;
    const std::string version = "Major=1\nMinor=70\n";
    zip.AddFile("version.txt", std::span(reinterpret_cast<const std::uint8_t*>(version.data()), version.size()));
    zip.AddDirectory("gaLyxFiles");
    zip.AddFile("gaLyxFiles/a.bin", Bytes(100, 0x11));
    const Bytes archive = zip.Finish();
    const fs::path file = dir_ / "nohex.zip";
    // The temporary stream is closed at the end of this statement, so the archive is complete on
    // disk before the simulator opens it.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(archive.data()),
                                                static_cast<std::streamsize>(archive.size()));
    const SimRun run = RunSim("--bundle '" + file.string() + "'");
    EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
    EXPECT_NE(run.out.find(std::string("[error] ") + texts::kCannotExtract), std::string::npos) << run.out;
    EXPECT_FALSE(fs::exists(WorkFolder()));
    // Start-up failed: Update was never pressed.
    EXPECT_EQ(run.out.find(texts::kStatusUpdating), std::string::npos) << run.out;
}

TEST_F(SimConsoleTest, BadOptionsPrintTheUsage) {
    // Besides unknown words, the list has values that are cut short: a version without its minor
    // number, a region without its size, and an option without its value.
    for (const char* args : {"--bogus", "--instrument-version 1", "--memory-map 1:0x1000", "--fault sometimes",
                             "--time-scale 0", "--instruments"}) {
        const SimRun run = RunSim(args);
        // 64 is EX_USAGE of sysexits.h and lies outside the codes 0 to 3 that a run ends with.
        EXPECT_EQ(run.exitCode, 64) << args;
        EXPECT_NE(run.err.find("usage: galyx-updater-sim"), std::string::npos) << args;
        // The usage goes to standard error, so a script reading standard output gets nothing.
        EXPECT_EQ(run.out, "") << args;
    }
}

TEST_F(SimConsoleTest, AnotherMemoryMapIsProgrammedAsAsked) {
    // A bigger program region and a different packet size still take the whole image.
    const fs::path state = dir_ / "state";
    // Each region is type:address:size, so the second starts at 0x800 and ends at 0x800 + 0x1F800
    // = 0x20000. Its size is what the saved flash file must have.
    const SimRun run = RunSim("--memory-map 3:0x300000:0xE,1:0x800:0x1F800 --packet 40 --state-out '" + state.string() + "'");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(fs::is_regular_file(state / "flash-1-800.bin"));
    EXPECT_EQ(ReadBytes(state / "flash-1-800.bin").size(), 0x1F800u);
    EXPECT_EQ(ReadText(state / "violations.txt"), "");
}

// The window run that times start-up: it shows the window, closes it at once
// through the Exit path, and leaves no work folder behind.
TEST_F(SimConsoleTest, WindowClosesWhenShownOnRequest) {
    // Built by hand because RunSim passes --console, which would keep the window from opening.
    // Qt's offscreen platform lets the window be shown on a machine without a display.
    const std::string command = std::string("QT_QPA_PLATFORM=offscreen '") + GALYX_SIM_PROGRAM +
                                "' --no-instrument --close-when-shown --app-data '" + (dir_ / "appdata").string() +
                                "' >/dev/null 2>&1 </dev/null";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The lock file outlives the run and proves that start-up got as far as the app data; without
    // it, a missing work folder could also mean that none was ever made.
    EXPECT_TRUE(fs::exists(dir_ / "appdata" / texts::kLockFileName)) << "the window staged before closing";
    EXPECT_FALSE(fs::exists(WorkFolder()));
}

}  // namespace
}  // namespace galyx
