// The console updater: stages the bundle (under the lock for the commands
// that update) and runs one command on a fleet of instruments and its report.
#include "app/cli/ConsoleUpdater.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "app/RunSetup.h"
#include "app/cli/Fleet.h"
#include "app/cli/HistoryCommand.h"
#include "app/cli/Report.h"
#include "app/cli/commands/Commands.h"
#include "bundle/DeleteFolderTree.h"
#include "common/HeadlessWindowHost.h"
#include "common/PrivateFile.h"
#include "common/ProgramVersion.h"
#include "common/Texts.h"
#include "log/RunLog.h"

namespace galyx {
namespace {

// A work folder of its own for the commands that run beside another updater:
// a new private folder below the temporary folder (mkdtemp on Linux).
class PrivateFolder {
public:
    PrivateFolder() : path_(CreatePrivateTempFolder("galyx-updater-cli")) {}
    ~PrivateFolder() {
        if (!path_.empty()) {
            try {
                DeleteFolderTree(path_, true);
            } catch (const FileError&) {
            }
        }
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace

int RunConsoleUpdater(const CliCommand& command, const CliPlatform& p) {
    using Verb = CliCommand::Verb;
    if (command.verb == Verb::Help) {
        *p.out << kCliUsage;
        return kCliUpdated;
    }
    if (command.verb == Verb::Version) {
        *p.out << p.programName << ' ' << kProgramVersion << '\n';
        return kCliUpdated;
    }
    // The record needs neither the bundle nor the lock.
    if (command.verb == Verb::History) return RunHistoryCommand(command, p);

    // Updating takes the instance lock and the work folder, as the window does;
    // looking (list, info) works beside a running updater in a folder of its own.
    const bool updates = command.verb == Verb::Update || command.verb == Verb::Watch || command.verb == Verb::Recover;
    std::unique_ptr<InstanceLock> lock;
    std::optional<PrivateFolder> privateFolder;
    BundleManifest manifest;
    HeadlessWindowHost window;
    if (updates) {
        std::string why;
        lock = LockAndStage(manifest, window, p.archive, p.appDataFolder, {}, &why);
        if (!lock) {
            *p.err << p.programName << ": " << why << "\n";
            if (p.log) {
                p.log->Write(RunHeader(p.programName, 0) + ": " + why);
                for (const std::string& note : p.folderNotes) p.log->Write(note);
            }
            return kCliCannotStart;
        }
    } else {
        privateFolder.emplace();
        if (!privateFolder->path().empty()) StageBundle(manifest, window, p.archive, privateFolder->path());
    }
    if (!BundleStaged(manifest)) {
        *p.err << texts::kCannotExtract << '\n';
        if (!manifest.stagingProblem.empty()) *p.err << p.programName << ": " << manifest.stagingProblem << '\n';
        if (p.log && updates) {
            p.log->Write(RunHeader(p.programName, manifest.bundleVersion) + ": the bundle could not be staged" +
                         (manifest.stagingProblem.empty() ? std::string() : ": " + manifest.stagingProblem));
            for (const std::string& note : p.folderNotes) p.log->Write(note);
        }
        if (!manifest.workFolder.empty()) {
            try {
                DeleteFolderTree(manifest.workFolder, true);
            } catch (const FileError&) {
            }
        }
        return kCliCannotStart;
    }
    if (p.log && updates) {
        p.log->Write(RunHeader(p.programName, manifest.bundleVersion));
        for (const std::string& note : p.folderNotes) p.log->Write(note);
    }
    if (p.afterStaging) p.afterStaging(manifest);

    int code = kCliFailed;
    if (command.verb == Verb::Info) {
        code = InfoCommand(p, manifest, command.json);
    } else {
        Fleet fleet(p, manifest);
        Report report(p);
        fleet.onChange = [&] { report.Render(fleet.Instruments()); };
        fleet.onStop = [&](int interrupts, const std::string& notice) { report.Stopping(interrupts, notice); };
        CommandRun run{p, manifest, fleet, report};
        switch (command.verb) {
            case Verb::List: code = ListCommand(run, command.json); break;
            case Verb::Update: code = UpdateCommand(run, command); break;
            case Verb::Watch: code = WatchCommand(run, command.json); break;
            case Verb::Recover: code = RecoverCommand(run, command); break;
            default: break;
        }
    }
    try {
        DeleteFolderTree(manifest.workFolder, true);
    } catch (const FileError& error) {
        *p.err << error.what() << '\n';
    }
    return code;
}

}  // namespace galyx
