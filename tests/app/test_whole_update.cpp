// Whole updates through the real controller, workers and simulated instrument,
// on the fake clock: from the Update button to the final message.
#include <fstream>
#include <iterator>

#include "AppFixture.h"
#include "bundle/DeleteFolderTree.h"
#include "bundle/ZipExtractor.h"
#include "common/Texts.h"
#include "programming/HexLoader.h"
#include "support/TempFolder.h"

#ifndef GALYX_SAMPLE_BUNDLE_PATH
#error "the sample bundle path is set by the build"
#endif

namespace galyx::test {
namespace {

std::vector<std::uint8_t> ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class WholeUpdate : public AppFixture {
protected:
    void SetUp() override {
        appData_ = temp_.path();
        archive_ = ReadFile(GALYX_SAMPLE_BUNDLE_PATH);
        UpdaterPlatform platform;
        platform.host = &host;
        platform.ticks = &clock;
        platform.bus = &bus;
        platform.archive = archive_;
        platform.appDataFolder = appData_;
        platform.localTime = GetLocalTimeNow;
        dlg = std::make_unique<CgaLyxUpdaterDlg>(platform);
        host.SetSink([this](std::uint32_t m, std::uintptr_t w, std::intptr_t l) {
            dlg->OnMessage(m, w, l);
            if (m == WM_UPDATE_EVENT) states.push_back(UpdateState.load());
        });
        ASSERT_TRUE(dlg->OnInitDialog());
        // What the updater should leave on the instrument, from the bundle itself.
        expected_ = appData_ / "expected";
        ASSERT_TRUE(ExtractZip(appData_ / "gaLyxUpdate" / "data.zip", expected_));
    }
    void TearDown() override {
        dlg->OnDestroy();
    }

    // Presses Update and runs the message loop and the one-second timer until
    // the final box, or until `limitMs` of simulated time have passed.
    void RunUpdate(std::uint32_t limitMs = 120000) {
        dlg->OnBnClickedUpdate();
        const std::uint32_t start = clock.GetTickCount();
        while (host.boxes.empty() && clock.GetTickCount() - start < limitMs) {
            // Time moves only once the push worker has handed over (the timer is
            // armed and EV_RESTARTING has joined it), as it would in real time.
            host.PumpUntil([&] {
                return !host.boxes.empty() || (host.TimerArmed(kUpdateTimerId) && !dlg->pushWorker.joinable());
            });
            if (!host.boxes.empty()) break;
            clock.Advance(1000);
            dlg->OnTimer(kUpdateTimerId);
        }
        host.PumpUntil([] { return UpdateState == Idle; });
    }

    // A dialog of its own in `appData`, whose file deletions fail for one name.
    UpdaterPlatform PlatformWithUndeletable(FakeWindowHost& window, const std::filesystem::path& appData,
                                            const std::string& undeletable) {
        UpdaterPlatform platform;
        platform.host = &window;
        platform.ticks = &clock;
        platform.bus = &bus;
        platform.archive = archive_;
        platform.appDataFolder = appData;
        platform.removeFile = [undeletable](const std::filesystem::path& file) {
            if (file.filename() == undeletable) return std::make_error_code(std::errc::permission_denied);
            return RemoveFileDefault(file);
        };
        return platform;
    }

    TempFolder temp_{"galyx-update-"};
    std::filesystem::path appData_, expected_;
    std::vector<std::uint8_t> archive_;
    std::vector<int> states;
};

TEST_F(WholeUpdate, SuccessLeavesEveryByteOnTheInstrument) {
    auto instrument = Plug(MakeFirmwareVersion(1, 50));
    RunUpdate();

    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text, texts::kSuccess);
    EXPECT_EQ(UpdateState, Idle);
    const std::vector<int> order = {PushingFiles, AwaitingBootloader, OpeningBootloader, Programming, Idle};
    std::vector<int> seen;
    for (int s : states)
        if (seen.empty() || seen.back() != s) seen.push_back(s);
    EXPECT_EQ(seen, order) << "states after each update event";

    auto files = instrument->Files();
    for (const auto& name : dlg->manifest.payloadNames) {
        ASSERT_TRUE(files.count(name)) << name;
        EXPECT_EQ(files[name], ReadFile(expected_ / "gaLyxFiles" / name)) << name;
    }
    EXPECT_EQ(files["FWV.txt"], (std::vector<std::uint8_t>{0x32, 0x01}));

    RegionTable image;
    const auto& regions = instrument->Config().regions;
    image.regionCount = static_cast<int>(regions.size());
    for (std::size_t i = 0; i < regions.size(); ++i) {
        auto& r = image.regions[i];
        r.type = regions[i].type, r.address = regions[i].address, r.size = regions[i].size;
        r.buffer.reset(new std::uint8_t[r.size]);
        r.bufferSize = r.size;
        std::fill_n(r.buffer.get(), r.size, 0xFF);
    }
    ASSERT_TRUE(LoadHexImage(dlg->manifest.imagePath, image));
    for (std::size_t i = 0; i < regions.size(); ++i) {
        const auto flash = instrument->Flash(static_cast<int>(i));
        ASSERT_GE(flash.size(), image.regions[i].size);
        EXPECT_TRUE(std::equal(flash.begin(), flash.begin() + image.regions[i].size, image.regions[i].buffer.get()))
            << "region " << i;
    }
    EXPECT_TRUE(instrument->ResetReceived());
    EXPECT_TRUE(instrument->Violations().empty()) << instrument->Violations().front();
    for (int id : {IDC_UPDATE, IDCANCEL_BUTTON}) EXPECT_TRUE(host.enabled[id] && host.visible[id]);
}

TEST_F(WholeUpdate, ALostFileEndsInTheErrorMessageWithoutRestarting) {
    sim::SimFaults faults;
    faults.silentAfter = 40;  // in the middle of the first file
    auto instrument = Plug(MakeFirmwareVersion(1, 50), faults);
    RunUpdate();
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text, texts::kError);
    EXPECT_EQ(CountRequests(*instrument, 0xB0), 0) << "an instrument missing data keeps its old firmware";
    EXPECT_FALSE(instrument->EraseReceived());
}

TEST_F(WholeUpdate, TheWorkFolderIsRemovedWhenTheWindowCloses) {
    const auto work = dlg->manifest.workFolder;
    EXPECT_TRUE(std::filesystem::exists(work / "data.zip"));
    dlg->OnDestroy();
    EXPECT_FALSE(std::filesystem::exists(work));
    EXPECT_TRUE(std::filesystem::exists(appData_ / "gaLyxUpdate.lock")) << "the lock lives beside the folder";
}

TEST_F(WholeUpdate, ASecondInstanceLeavesTheFirstOnesFolderAlone) {
    FakeWindowHost secondHost;
    UpdaterPlatform platform;
    platform.host = &secondHost;
    platform.ticks = &clock;
    platform.bus = &bus;
    platform.archive = archive_;
    platform.appDataFolder = appData_;
    CgaLyxUpdaterDlg second(platform);
    const auto staged = dlg->manifest.workFolder / "data.zip";
    const auto before = std::filesystem::last_write_time(staged);

    EXPECT_FALSE(second.OnInitDialog());
    ASSERT_EQ(secondHost.boxes.size(), 1u);
    EXPECT_EQ(secondHost.boxes[0].text, texts::kCannotExtract);
    EXPECT_EQ(secondHost.boxes[0].kind, MB_ICONERROR_KIND);
    EXPECT_TRUE(secondHost.ended);
    second.OnDestroy();
    ASSERT_TRUE(std::filesystem::exists(staged)) << "the first instance's folder was emptied";
    EXPECT_EQ(std::filesystem::last_write_time(staged), before);
    EXPECT_TRUE(std::filesystem::exists(dlg->manifest.imagePath));
}

TEST_F(WholeUpdate, ALeftoverThatCannotBeDeletedStopsTheStart) {
    TempFolder folder("galyx-leftover-");
    FakeWindowHost window;
    const auto work = folder.path() / "gaLyxUpdate";
    std::filesystem::create_directories(work);
    std::ofstream(work / "stale.bin") << "from an earlier run";

    CgaLyxUpdaterDlg dialog(PlatformWithUndeletable(window, folder.path(), "stale.bin"));
    EXPECT_FALSE(dialog.OnInitDialog());
    ASSERT_EQ(window.boxes.size(), 1u);
    EXPECT_EQ(window.boxes[0].text, texts::kCannotExtract);
    EXPECT_TRUE(window.ended);
    EXPECT_FALSE(std::filesystem::exists(work / "data.zip")) << "staging stopped at the leftover";
}

TEST_F(WholeUpdate, AFileThatCannotBeDeletedAtTheEndIsNamedInABox) {
    TempFolder folder("galyx-undeletable-");
    FakeWindowHost window;
    CgaLyxUpdaterDlg dialog(PlatformWithUndeletable(window, folder.path(), "version.txt"));
    ASSERT_TRUE(dialog.OnInitDialog());
    const auto work = dialog.manifest.workFolder;

    dialog.OnDestroy();
    ASSERT_EQ(window.boxes.size(), 1u);
    EXPECT_EQ(window.boxes[0].kind, MB_ICONERROR_KIND);
    EXPECT_NE(window.boxes[0].text.find((work / "version.txt").string()), std::string::npos) << window.boxes[0].text;
    EXPECT_TRUE(std::filesystem::exists(work / "version.txt"));
    EXPECT_FALSE(std::filesystem::exists(work / "gaLyxFiles")) << "sub-folders go first, before the failing file";
}

}  // namespace
}  // namespace galyx::test
