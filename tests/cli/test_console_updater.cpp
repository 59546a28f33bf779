// The console updater on the simulated bus and the fake clock: whole runs of
// its commands, the JSON read back, Ctrl-C, and several instruments at once.
#include <fstream>
#include <iterator>

#include "ConsoleFixture.h"

namespace galyx::test {
namespace {

// An image swapped in the work folder after it was unpacked is an ordinary
// failed update with its cause; no instrument is touched.
TEST_F(ConsoleUpdaterTest, AnImageChangedAfterStagingFailsEveryInstrumentWithTheCause) {
    Add(MakeFirmwareVersion(1, 50));
    Add(MakeFirmwareVersion(1, 50));
    std::string cause;
    // The fixture's own hook is copied before it is replaced, because the new hook still needs it
    // to plug the instruments in.
    const auto plug = platform.afterStaging;
    platform.afterStaging = [&](const BundleManifest& manifest) {
        // The image is overwritten in place under the same name, so only its content tells that it
        // is no longer the staged one. The stream is a temporary that closes at the end of the
        // statement, which puts the bytes on disk before the run goes on.
        std::ofstream(manifest.imagePath, std::ios::binary | std::ios::trunc)
            << ":10100000DEADBEEFDEADBEEFDEADBEEFDEADBEEF00\n:00000001FF\n";
        cause = "The firmware image \"" + manifest.imagePath.filename().string() +
                "\" in the work folder changed after it was unpacked.";
        // Plugging comes last, so the image is already changed when the first instrument appears.
        plug(manifest);
    };
    EXPECT_EQ(Run({"update", "--all", "--json"}), kCliFailed) << err.str();
    const Json results = OutJson();
    ASSERT_EQ(results.size(), 2u);
    for (const Json& r : results) {
        EXPECT_EQ(r.at("result"), "failed") << r;
        EXPECT_EQ(r.at("error"), cause) << r;
        EXPECT_EQ(r.at("version_after"), nullptr);
    }
    for (const auto& i : instruments) {
        // No file copied, no erase and the old version still running: together these show that the
        // run failed before it wrote anything to the instrument.
        EXPECT_TRUE(i->Files().empty());
        EXPECT_FALSE(i->EraseReceived());
        EXPECT_EQ(i->RunningVersion(), MakeFirmwareVersion(1, 50));
    }

    // An emptied payload file, in the plain report (the same instruments, still at 1.50).
    platform.afterStaging = [&](const BundleManifest& manifest) {
        // Opening with trunc and writing nothing leaves the file empty. This hook need not call
        // plug: the first run emptied toPlug, and the instruments are still on the bus.
        std::ofstream(manifest.workFolder / texts::kPayloadFolderName / manifest.payloadNames[0],
                      std::ios::binary | std::ios::trunc);
        cause = "The update file \"" + manifest.payloadNames[0] +
                "\" in the work folder changed after it was unpacked.";
    };
    EXPECT_EQ(Run({"update"}), kCliFailed);
    // The cause may be in either stream, so both are searched as one text.
    EXPECT_NE((out.str() + err.str()).find(cause), std::string::npos) << out.str() << err.str();
}

TEST_F(ConsoleUpdaterTest, EightInstrumentsAreUpdatedAllAtOnce) {
    ASSERT_TRUE(Expected().Usable());
    for (int i = 0; i < 8; ++i) Add(MakeFirmwareVersion(1, 50));
    EXPECT_EQ(Run({"update", "--all", "--json"}), kCliUpdated) << err.str();
    const Json results = OutJson();
    ASSERT_EQ(results.size(), 8u);
    for (const Json& r : results) {
        EXPECT_EQ(r.at("result"), "updated") << r;
        EXPECT_EQ(r.at("version_before"), "1.50");
        EXPECT_EQ(r.at("version_after"), "1.62");
        EXPECT_EQ(r.at("verified"), true);
        EXPECT_TRUE(r.at("error").is_null());
    }
    for (const auto& instrument : instruments) {
        // An empty string means no mismatch. The marker is passed because these instruments
        // started at 1.50.
        EXPECT_EQ(Expected().Mismatch(*instrument, kMarker150), "") << instrument->Config().location;
        EXPECT_EQ(instrument->CurrentMode(), Mode::Application);
        EXPECT_TRUE(instrument->LastClock().has_value()) << "the clock went to the instrument that came back";
    }
    // Side by side: every instrument was restarted before the first one was reset.
    std::uint32_t lastRestart = 0, firstReset = UINT32_MAX;
    for (const auto& instrument : instruments) {
        for (const auto& line : instrument->Transcript()) {
            if (!line.bootloader && line.bytes.size() == 2 && line.bytes[0] == 0xB0) lastRestart = std::max(lastRestart, line.tick);
            if (line.bootloader && line.bytes[1] == 8) firstReset = std::min(firstReset, line.tick);
        }
    }
    EXPECT_LT(lastRestart, firstReset);
    ExpectNoViolations();
}

TEST_F(ConsoleUpdaterTest, AMixedBenchGetsOneAnswerPerInstrument) {
    Add(MakeFirmwareVersion(1, 62));  // usb 1-1 up to date
    Add(MakeFirmwareVersion(1, 50));  // usb 1-2 updated
    sim::SimFaults silent;
    silent.silentAfter = 60;          // in its second file
    Add(MakeFirmwareVersion(1, 50), silent);  // usb 1-3 fails
    Add(MakeFirmwareVersion(1, 70));  // usb 1-4 newer: up to date
    Add(MakeFirmwareVersion(1, 40)).startInBootloader = true;  // usb 1-5 waits in its bootloader
    EXPECT_EQ(Run({"update", "--all", "--json"}), kCliFailed) << err.str();
    const Json results = OutJson();
    // Five were added, but the one in its bootloader gets no result from update, which leaves
    // four.
    ASSERT_EQ(results.size(), 4u) << "instruments in application mode only";
    EXPECT_EQ(ByLocation(results, "usb 1-1")->at("result"), "up-to-date");
    EXPECT_EQ(ByLocation(results, "usb 1-4")->at("result"), "up-to-date");
    EXPECT_EQ(ByLocation(results, "usb 1-2")->at("result"), "updated");
    const Json& failed = *ByLocation(results, "usb 1-3");
    EXPECT_EQ(failed.at("result"), "failed");
    // rfind with position 0 matches only at the very start, so the error has to begin with the
    // step that failed.
    EXPECT_EQ(failed.at("error").get<std::string>().rfind("Copying \"", 0), 0u) << failed;
    EXPECT_TRUE(failed.at("version_after").is_null());
    // instruments keeps the order of the Add() calls, so usb 1-N is instruments[N - 1]: index 1
    // here is usb 1-2.
    EXPECT_EQ(Expected().Mismatch(*instruments[1], kMarker150), "");
    EXPECT_EQ(instruments[2]->RunningVersion(), MakeFirmwareVersion(1, 50)) << "a failed push keeps the old firmware";
    EXPECT_FALSE(instruments[2]->EraseReceived());
    EXPECT_TRUE(instruments[0]->Files().empty()) << "an instrument up to date is only asked its version";
    EXPECT_TRUE(instruments[4]->Transcript().empty()) << "update leaves a bootloader alone";

    // The one in its bootloader is for recover.
    EXPECT_EQ(Run({"recover", "--yes"}), kCliUpdated) << err.str();
    EXPECT_EQ(instruments[4]->CurrentMode(), Mode::Application);
    EXPECT_EQ(instruments[4]->RunningVersion(), MakeFirmwareVersion(1, 62));
    EXPECT_EQ(Expected().FlashMismatch(*instruments[4]), "") << "recovery programs the firmware, no files";
    EXPECT_NE(out.str().find("usb 1-5: updated bootloader -> 1.62, checked"), std::string::npos) << out.str();
    ExpectNoViolations();
}

TEST_F(ConsoleUpdaterTest, WithoutLocationsTheBootloaderPhasesTakeTurns) {
    // With no locations reported, a device that comes back cannot be matched to an instrument by
    // its port. The test therefore expects one bootloader phase at a time, in contrast to the
    // eight that overlap above.
    bus.ReportNoLocations();
    // Add() has already filled in a location, so it is cleared through the returned reference
    // before the run copies the configuration.
    for (int i = 0; i < 3; ++i) Add(MakeFirmwareVersion(1, 50)).location = "";
    EXPECT_EQ(Run({"update", "--all", "--json"}), kCliUpdated) << err.str();
    const Json results = OutJson();
    ASSERT_EQ(results.size(), 3u);
    for (const Json& r : results) EXPECT_EQ(r.at("result"), "updated") << r;
    // From restart request to reset, no two instruments overlap.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
    for (const auto& instrument : instruments) {
        EXPECT_EQ(Expected().Mismatch(*instrument, kMarker150), "");
        std::uint32_t restart = 0, reset = 0;
        for (const auto& line : instrument->Transcript()) {
            if (!line.bootloader && line.bytes.size() == 2 && line.bytes[0] == 0xB0) restart = line.tick;
            if (line.bootloader && line.bytes[1] == 8) reset = line.tick;
        }
        // Zero is the starting value and stands for no reset found; without this check a missing
        // reset would give a span that proves nothing.
        ASSERT_NE(reset, 0u);
        spans.emplace_back(restart, reset);
    }
    std::sort(spans.begin(), spans.end());
    // After sorting by restart, comparing neighbours is enough: each restart must come later than
    // the reset before it. Spans of 10 to 20 and 25 to 35 pass, while 10 to 20 and 18 to 30 fail
    // because 18 is not greater than 20.
    for (std::size_t i = 1; i < spans.size(); ++i) EXPECT_GT(spans[i].first, spans[i - 1].second) << i;
    ExpectNoViolations();
}

TEST_F(ConsoleUpdaterTest, TheDefaultUpdateTakesTheFirstThatNeedsIt) {
    Add(MakeFirmwareVersion(1, 62));
    Add(MakeFirmwareVersion(1, 50));
    Add(MakeFirmwareVersion(1, 50));
    // Without --all the run passes over the first instrument, which is up to date, updates the
    // second and ends there. The third needs the update as well but is left for another run.
    EXPECT_EQ(Run({"update"}), kCliUpdated) << err.str();
    EXPECT_EQ(instruments[1]->RunningVersion(), MakeFirmwareVersion(1, 62));
    EXPECT_TRUE(instruments[2]->Transcript().empty()) << "later instruments are never opened";
    EXPECT_NE(out.str().find("usb 1-2: updated 1.50 -> 1.62, checked"), std::string::npos) << out.str();
}

TEST_F(ConsoleUpdaterTest, ByLocationOnlyThatInstrumentIsTouched) {
    Add(MakeFirmwareVersion(1, 50));
    Add(MakeFirmwareVersion(1, 50));
    // The location is written in capitals on purpose: it still has to find "usb 1-2".
    EXPECT_EQ(Run({"update", "--location", "USB 1-2"}), kCliUpdated) << err.str();
    EXPECT_TRUE(instruments[0]->Transcript().empty());
    EXPECT_EQ(instruments[1]->RunningVersion(), MakeFirmwareVersion(1, 62));
    // This is the other spelling of the option, with an equals sign. A location where nothing is
    // plugged in means nothing to do, not a failure.
    EXPECT_EQ(Run({"update", "--location=usb 9-9"}), kCliNothingToDo);
}

TEST_F(ConsoleUpdaterTest, NothingToDoAndUpToDateEndWithTwo) {
    EXPECT_EQ(Run({"update", "--json"}), kCliNothingToDo);
    // With nothing on the bus the JSON output is still a valid document, an empty array, so a
    // script can parse it without a special case.
    EXPECT_EQ(OutJson(), Json::array());
    Add(MakeFirmwareVersion(1, 62));
    EXPECT_EQ(Run({"update", "--all"}), kCliNothingToDo);
    EXPECT_NE(out.str().find("usb 1-1: up to date (1.62)"), std::string::npos) << out.str();
}

TEST_F(ConsoleUpdaterTest, AnInstrumentThatCannotBeOpenedIsAFailure) {
    // The fault is set in the configuration before the run, so the instrument is found on the bus
    // but refuses to open. It still gets a result of its own, with the reason as its error.
    Add(MakeFirmwareVersion(1, 50)).openFailure = OpenFailure::Busy;
    EXPECT_EQ(Run({"update", "--all", "--json"}), kCliFailed);
    const Json results = OutJson();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].at("error"), "it cannot be opened: another program is using it.");
}

TEST_F(ConsoleUpdaterTest, WaitsForAnInstrumentPluggedInAfterTheStart) {
    // The clock starts at 1000, so the instrument appears about 7 s into the run and well within
    // the 30 s of --wait. The flag lives in the mutable lambda and keeps later steps from plugging
    // in a second one.
    loopTime.onAdvance = [this, plugged = false](std::uint32_t now) mutable {
        if (plugged || now < 8000) return;
        plugged = true;
        sim::SimConfig config;
        config.version = MakeFirmwareVersion(1, 50);
        // This instrument does not pass through Add() and the staging hook, so the version it
        // returns with has to be set by hand.
        config.versionAfterReset = MakeFirmwareVersion(1, 62);
        config.location = "usb 1-1";
        instruments.push_back(std::make_shared<sim::SimInstrument>(clock, config));
        bus.Plug(instruments.back());
    };
    EXPECT_EQ(Run({"update", "--wait", "30"}), kCliUpdated) << err.str();
    ASSERT_EQ(instruments.size(), 1u);
    EXPECT_EQ(instruments[0]->RunningVersion(), MakeFirmwareVersion(1, 62));

    // Nothing comes: the wait ends at its limit and nothing is done.
    loopTime.onAdvance = nullptr;
    instruments[0]->Unplug();
    const std::uint32_t start = clock.GetTickCount();
    EXPECT_EQ(Run({"update", "--wait", "5"}), kCliNothingToDo);
    // The wait must last its full 5 s but may overrun by less than 2 s, which leaves room for the
    // rest of the run. These are ticks of the simulated clock, so the speed of the machine does
    // not matter.
    EXPECT_GE(clock.GetTickCount() - start, 5000u);
    EXPECT_LT(clock.GetTickCount() - start, 7000u);
}

TEST_F(ConsoleUpdaterTest, CtrlCDuringThePushRestartsNothingAndKeepsTheOldFirmware) {
    // Without locations the restarts take turns: the later ones are still
    // held after their files when Ctrl-C comes.
    bus.ReportNoLocations();
    for (int i = 0; i < 3; ++i) Add(MakeFirmwareVersion(1, 50)).location = "";
    loopTime.onAdvance = [this, pressed = false](std::uint32_t now) mutable {
        // Press() reports whether the press was taken; after a false it is tried again at the next
        // step.
        if (!pressed && now > 6000) pressed = interrupts.Press();
    };
    EXPECT_EQ(Run({"update", "--all", "--json"}), kCliFailed);
    const Json results = OutJson();
    int updated = 0, kept = 0;
    // The results carry no location to tell them apart, so they are counted by outcome. A null
    // error compares unequal to the text, so the updated instrument does not count as kept.
    for (const Json& r : results) {
        if (r.at("result") == "updated") ++updated;
        if (r.at("error") == "Stopped by the user before the restart; the device keeps its old firmware.") ++kept;
    }
    EXPECT_EQ(updated, 1) << "the one already restarting is programmed to the end";
    EXPECT_EQ(kept, 2);
    int restarted = 0;
    for (const auto& instrument : instruments) {
        const auto transcript = instrument->Transcript();
        // The transcript is held in a variable so that begin() and end() belong to the same
        // object.
        const bool sawRestart = std::any_of(transcript.begin(), transcript.end(), [](const sim::TranscriptLine& l) {
            return !l.bootloader && l.bytes.size() == 2 && l.bytes[0] == 0xB0;
        });
        restarted += sawRestart ? 1 : 0;
        if (!sawRestart) {
            EXPECT_EQ(instrument->RunningVersion(), MakeFirmwareVersion(1, 50));
        }
    }
    // The instruments' own record has to agree with the report: one updated and two kept means
    // that exactly one received the restart request.
    EXPECT_EQ(restarted, 1);
    EXPECT_NE(err.str().find("stopping:"), std::string::npos);
}

TEST_F(ConsoleUpdaterTest, ASecondCtrlCStopsAtOnceAndNamesTheInstrumentsToRecover) {
    Add(MakeFirmwareVersion(1, 50));
    Add(MakeFirmwareVersion(1, 50));
    int presses = 0;
    loopTime.onAdvance = [&](std::uint32_t now) {
        // Both are waiting for their bootloader 5 s after the start.
        if (presses < 2 && now > 6000 && interrupts.Press()) ++presses;
    };
    EXPECT_EQ(Run({"update", "--all"}), kCliFailed);
    EXPECT_EQ(presses, 2);
    // Both wait in their bootloader: one command mends them.
    EXPECT_NE(err.str().find("usb 1-1, usb 1-2: they wait in their bootloader: galyx-updater-cli recover --all --yes"),
              std::string::npos)
        << err.str();
    EXPECT_NE(out.str().find("failed: Stopped by the user while the device restarted"), std::string::npos) << out.str();
}

TEST_F(ConsoleUpdaterTest, WatchUpdatesWhatIsPluggedInAndAgainAfterAReplug) {
    Add(MakeFirmwareVersion(1, 50));
    Add(MakeFirmwareVersion(1, 62));
    // step makes each action happen once and in order: unplug after 120 s, plug back after 125 s,
    // Ctrl-C after 140 s. The first limit has to leave time for the update to finish, and the last
    // one for the replugged instrument to be checked, because watch goes on until it is stopped.
    int step = 0;
    loopTime.onAdvance = [&](std::uint32_t now) {
        if (step == 0 && now > 120000) {
            // Pulled out and plugged in again: handled again (up to date now).
            instruments[0]->Unplug();
            step = 1;
        } else if (step == 1 && now > 125000) {
            instruments[0]->PlugBack();
            step = 2;
        } else if (step == 2 && now > 140000) {
            step = 3;
            interrupts.Press();
        }
    };
    EXPECT_EQ(Run({"watch"}), kCliUpdated) << err.str();
    const std::string text = out.str();
    EXPECT_NE(text.find("usb 1-1: updated 1.50 -> 1.62, checked"), std::string::npos) << text;
    EXPECT_NE(text.find("usb 1-2: up to date (1.62)"), std::string::npos) << text;
    // In its first handling this instrument was updated, so an up-to-date line for it can only
    // come from the replug. That is also why the totals show 2 up to date from two instruments:
    // usb 1-2 once and usb 1-1 the second time.
    const auto first = text.find("usb 1-1: up to date (1.62)");
    EXPECT_NE(first, std::string::npos) << "the replugged instrument is handled again\n" << text;
    EXPECT_NE(text.find("[1 updated, 0 failed, 2 up to date]"), std::string::npos) << text;
    EXPECT_NE(err.str().find("1 updated, 0 failed, 2 up to date"), std::string::npos) << err.str();
}

TEST_F(ConsoleUpdaterTest, ListAndInfoInJson) {
    Add(MakeFirmwareVersion(1, 50)).serial = "GLX00001";
    Add(MakeFirmwareVersion(1, 50)).startInBootloader = true;
    EXPECT_EQ(Run({"list", "--json"}), kCliUpdated);
    const Json list = OutJson();
    ASSERT_EQ(list.size(), 2u);
    // Whole objects are compared, so a key added to the output or missing from it fails the test
    // too. The order of the keys does not matter.
    EXPECT_EQ(list[0], Json::parse(R"({"location":"usb 1-1","serial":"GLX00001","mode":"application","version":"1.50",
                                       "needs_update":true,"bundle":"1.62"})"));
    // In the bootloader the version is not known, so needs_update is null and not false: false
    // would claim that the firmware is current.
    EXPECT_EQ(list[1], Json::parse(R"({"location":"usb 1-2","serial":null,"mode":"bootloader","version":null,
                                       "needs_update":null,"bundle":"1.62"})"));

    EXPECT_EQ(Run({"info", "--json"}), kCliUpdated);
    const Json info = OutJson();
    EXPECT_EQ(info.at("bundle"), "1.62");
    EXPECT_EQ(info.at("image"), "firmware.hex");
    ASSERT_FALSE(info.at("ranges").empty());
    EXPECT_EQ(info.at("files").size(), 100u);
    std::uint64_t sum = 0;
    for (const Json& f : info.at("files")) sum += f.at("size").get<std::uint64_t>();
    // The total must be the sum of the listed sizes, so the two cannot drift apart.
    EXPECT_EQ(sum, info.at("payload_bytes").get<std::uint64_t>());
    EXPECT_GT(info.at("estimated_push_seconds").get<double>(), 40.0);
}

TEST_F(ConsoleUpdaterTest, AnotherUpdaterRunningStopsUpdateButNotList) {
    Add(MakeFirmwareVersion(1, 50));
    // The lock is taken on the same folder that the platform uses and is held until the test ends,
    // so each run below meets it.
    auto lock = InstanceLock::Acquire(appData_.path());
    ASSERT_TRUE(lock);
    EXPECT_EQ(Run({"update"}), kCliCannotStart);
    EXPECT_NE(err.str().find("another updater is running"), std::string::npos);
    EXPECT_EQ(Run({"recover", "--yes"}), kCliCannotStart);
    // Listing changes nothing on an instrument, so it has to work while another updater holds the
    // lock.
    EXPECT_EQ(Run({"list"}), kCliUpdated);
    EXPECT_NE(out.str().find("usb 1-1"), std::string::npos);
    EXPECT_TRUE(instruments[0]->Files().empty());
}

TEST_F(ConsoleUpdaterTest, RecoverAsksOnATerminalAndRefusesWithoutOne) {
    Add(MakeFirmwareVersion(1, 40)).startInBootloader = true;
    // With no terminal there is nobody to ask, so the command is refused as a usage error and must
    // not take silence for a yes.
    EXPECT_EQ(Run({"recover"}), kCliUsageError) << "standard input is no terminal";
    EXPECT_NE(err.str().find("give --yes"), std::string::npos);
    platform.inIsTerminal = true;
    // The question is answered by this function instead of standard input. A "n" ends the run with
    // nothing done, and the same device is then still waiting for the "y" below.
    platform.readLine = [] { return std::optional<std::string>("n"); };
    EXPECT_EQ(Run({"recover"}), kCliNothingToDo);
    EXPECT_NE(out.str().find("Install the firmware on the device in its bootloader at usb 1-1? [y/N] "),
              std::string::npos)
        << out.str();
    EXPECT_EQ(instruments[0]->CurrentMode(), Mode::Bootloader);
    platform.readLine = [] { return std::optional<std::string>("y"); };
    EXPECT_EQ(Run({"recover"}), kCliUpdated);
    EXPECT_EQ(instruments[0]->CurrentMode(), Mode::Application);
}

TEST(CliCommandLine, UsageErrorsGiveOneLineAndTheUsage) {
    // Each entry breaks a different rule: no command, an unknown one, options that exclude each
    // other, an option that belongs to another command, a value that is bad or missing, a surplus
    // argument and an unknown option.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"bogus"},
        {"update", "--all", "--location", "usb 1-1"},
        {"list", "--yes"},
        {"update", "--wait", "soon"},
        {"update", "--wait"},
        {"recover", "--json"},
        {"watch", "--all"},
        {"--version", "extra"},
        {"update", "--frobnicate"},
    };
    for (const auto& args : bad) {
        std::ostringstream out, err;
        // Only the two streams are set here, with no bus, clock or archive: a bad command line has
        // to be refused before any of these is needed.
        CliPlatform platform;
        platform.out = &out;
        platform.err = &err;
        EXPECT_EQ(CliMain(args, platform), kCliUsageError) << (args.empty() ? "" : args[0]);
        const std::string text = err.str();
        const std::string first = text.substr(0, text.find('\n'));
        EXPECT_EQ(first.rfind("galyx-updater-cli: ", 0), 0u) << text;
        EXPECT_NE(text.find(kCliUsage), std::string::npos);
        // Standard output stays empty, so a script that reads it never takes the usage text for a
        // result.
        EXPECT_TRUE(out.str().empty());
    }
    std::string error;
    // The parser is called directly here, so the accepted form is checked without starting a run.
    const auto wait = ParseCliCommand({"update", "--wait=15", "--json"}, error);
    ASSERT_TRUE(wait) << error;
    EXPECT_EQ(wait->waitSeconds, 15u);
    EXPECT_TRUE(wait->json);
}

}  // namespace
}  // namespace galyx::test
