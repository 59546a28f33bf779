/*
 * Exercises DeleteFolderTree and ListFolder on real temporary trees: the order of removal, what
 * stays after a failure, links, and paths that are refused. Most tests build a tree, delete it and
 * look at what is left on disk. Where the order or a failure matters, a RecordingRemover is passed
 * in as the remover; it notes each path, can change the tree in mid-run, and can refuse chosen
 * paths. The listing order tested at the end is the one the removal tests rely on.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "bundle/DeleteFolderTree.h"
#include "bundle/StageBundle.h"
#include "bundle/BundleTestSupport.h"

namespace galyx {
namespace {

using test::TempFolder;
using test::WriteText;
namespace fs = std::filesystem;

// Deletes through the default remover and records each path; refuses the
// paths listed in `refuse` with EACCES, as a read-only or locked file would.
struct RecordingRemover {
    // Holds refused paths too, since a path is recorded before it is checked against `refuse`.
    std::vector<fs::path> calls;
    std::vector<fs::path> refuse;
    // Runs before the file is removed, so it sees the tree as it stands when the file's turn
    // comes.
    std::function<void(const fs::path&)> onCall;

    // The returned function keeps a pointer to this object, so the recorder must outlive the
    // DeleteFolderTree call and stay where it is.
    FileRemover Seam() {
        return [this](const fs::path& p) -> std::error_code {
            calls.push_back(p);
            if (onCall) onCall(p);
            for (const auto& r : refuse)
                if (r == p) return std::make_error_code(std::errc::permission_denied);
            return RemoveFileDefault(p);
        };
    }
};

// fs::relative resolves links that exist at the time of the call, so a recorded link has to be
// gone before its path is passed in here; otherwise the path of its target would come out.
std::vector<std::string> Relative(const std::vector<fs::path>& paths, const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(fs::relative(p, root).string());
    return out;
}

// Sub-folders go before the files beside them, and names are ordered without regard to case: sub1
// precedes Sub2, although 'S' is the smaller byte. Only files show up in the recorded calls; the
// folders are removed without the remover.
TEST(DeleteFolderTree, NestedTreeGoesDeepestFirstThenTheFolderFiles) {
    TempFolder tmp;
    const fs::path root = tmp / "work";
    WriteText(root / "b.txt", "b");
    WriteText(root / "A.txt", "a");
    WriteText(root / "sub1" / "f1", "1");
    WriteText(root / "sub1" / "deep" / "deeper" / "f0", "0");
    WriteText(root / "sub1" / "deep" / "f2", "2");
    WriteText(root / "Sub2" / "f3", "3");

    RecordingRemover rec;
    // Each sub-folder tree is gone before the next one is begun.
    rec.onCall = [&](const fs::path& p) {
        // The final state cannot show this order, so it is checked at the moment the first file of
        // the next stage comes up.
        if (p == root / "Sub2" / "f3") {
            EXPECT_FALSE(fs::exists(root / "sub1"));
        }
        if (p == root / "A.txt") {
            EXPECT_FALSE(fs::exists(root / "Sub2"));
        }
    };
    DeleteFolderTree(root, false, rec.Seam());

    EXPECT_EQ(Relative(rec.calls, root),
              (std::vector<std::string>{"sub1/deep/deeper/f0", "sub1/deep/f2", "sub1/f1", "Sub2/f3", "A.txt", "b.txt"}));
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(fs::is_empty(root));
}

TEST(DeleteFolderTree, HiddenFilesAreDeletedLikeAnyOther) {
    TempFolder tmp;
    const fs::path root = tmp / "work";
    WriteText(root / ".hidden", "h");
    WriteText(root / ".cache" / ".inner", "i");
    WriteText(root / "plain", "p");
    DeleteFolderTree(root, false);
    EXPECT_TRUE(fs::is_empty(root));
}

// A path ending in a separator has an empty last component, and its parent is the folder itself;
// both spellings must remove `work` and leave its parent and sibling.
TEST(DeleteFolderTree, TrailingSeparatorOrNotRemovesTheNamedFolderOnly) {
    for (const bool trailing : {false, true}) {
        TempFolder tmp;
        const fs::path root = tmp / "work";
        WriteText(root / "x" / "y", "y");
        WriteText(root / "z", "z");
        WriteText(tmp / "sibling", "s");
        fs::path arg = root;
        if (trailing) arg += "/";
        DeleteFolderTree(arg, true);
        EXPECT_FALSE(fs::exists(root)) << "trailing=" << trailing;
        EXPECT_TRUE(fs::exists(tmp / "sibling")) << "trailing=" << trailing;
        EXPECT_TRUE(fs::is_directory(tmp.path()));
    }
}

TEST(DeleteFolderTree, EmptyFolderStaysOrGoesByTheFlag) {
    TempFolder tmp;
    fs::create_directory(tmp / "keep");
    fs::create_directory(tmp / "drop");
    DeleteFolderTree(tmp / "keep", false);
    DeleteFolderTree(tmp / "drop", true);
    EXPECT_TRUE(fs::is_directory(tmp / "keep"));
    EXPECT_FALSE(fs::exists(tmp / "drop"));
}

// The trailing separator in the second call covers the spelling whose last component is empty.
TEST(DeleteFolderTree, MissingFolderIsNotAnErrorInEitherMode) {
    TempFolder tmp;
    EXPECT_NO_THROW(DeleteFolderTree(tmp / "absent", false));
    EXPECT_NO_THROW(DeleteFolderTree(tmp / "absent/", true));
    EXPECT_TRUE(fs::is_directory(tmp.path()));
}

TEST(DeleteFolderTree, UndeletableFileStopsTheRoutineAndIsNamed) {
    TempFolder tmp;
    const fs::path root = tmp / "work";
    for (const char* n : {"a.bin", "b.bin", "c.bin", "d.bin", "e.bin"}) WriteText(root / n, n);
    RecordingRemover rec;
    // The third of five names in listing order: a and b are already gone when it is refused, d and
    // e have not been tried.
    rec.refuse = {root / "c.bin"};
    try {
        DeleteFolderTree(root, true, rec.Seam());
        FAIL() << "no FileError";
    } catch (const FileError& e) {
        EXPECT_EQ(e.file(), root / "c.bin");
        EXPECT_EQ(e.code(), std::make_error_code(std::errc::permission_denied));
        EXPECT_NE(std::string(e.what()).find((root / "c.bin").string()), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(root / "a.bin"));
    EXPECT_FALSE(fs::exists(root / "b.bin"));
    EXPECT_TRUE(fs::exists(root / "c.bin"));
    EXPECT_TRUE(fs::exists(root / "d.bin"));
    EXPECT_TRUE(fs::exists(root / "e.bin"));
    // Stays although removal of the folder was asked for, because the error ends the routine
    // first.
    EXPECT_TRUE(fs::is_directory(root));
}

TEST(DeleteFolderTree, FailureInASubFolderLeavesLaterFoldersAndFilesAlone) {
    TempFolder tmp;
    const fs::path root = tmp / "work";
    WriteText(root / "a" / "locked", "l");
    WriteText(root / "b" / "later", "x");
    WriteText(root / "top", "t");
    RecordingRemover rec;
    rec.refuse = {root / "a" / "locked"};
    EXPECT_THROW(DeleteFolderTree(root, false, rec.Seam()), FileError);
    // One call in all: the error from the sub-folder passes straight up, so neither b nor the file
    // at the top is tried.
    EXPECT_EQ(Relative(rec.calls, root), std::vector<std::string>{"a/locked"});
    EXPECT_TRUE(fs::exists(root / "b" / "later"));
    EXPECT_TRUE(fs::exists(root / "top"));
}

TEST(DeleteFolderTree, ImmutableFileOnTheRealFileSystem) {
    TempFolder tmp;
    const fs::path root = tmp / "work";
    WriteText(root / "a", "a");
    WriteText(root / "b", "b");
    WriteText(root / "c", "c");
    // Setting the flag needs privileges and a file system that supports it, hence the skip.
    if (!test::RunIn(root, "chattr +i b")) GTEST_SKIP() << "chattr +i does not work here";
    try {
        DeleteFolderTree(root, true);
        FAIL() << "no FileError";
    } catch (const FileError& e) {
        EXPECT_EQ(e.file(), root / "b");
        // Just some error, since the system chooses the code; an immutable file usually gives
        // EPERM, not the EACCES that RecordingRemover returns.
        EXPECT_TRUE(e.code());
    }
    // Cleared here so that the file can be removed with the temporary folder; if the test returns
    // early, TempFolder's destructor clears it.
    test::RunIn(root, "chattr -i b");
    EXPECT_FALSE(fs::exists(root / "a"));
    EXPECT_TRUE(fs::exists(root / "b"));
    EXPECT_TRUE(fs::exists(root / "c"));
}

TEST(DeleteFolderTree, LinksAreRemovedNeverFollowed) {
    TempFolder tmp;
    const fs::path root = tmp / "work";
    WriteText(tmp / "outside" / "keep.txt", "keep");
    WriteText(tmp / "outside.txt", "keep too");
    fs::create_directories(root);
    fs::create_directory_symlink(tmp / "outside", root / "dirlink");
    fs::create_symlink(tmp / "outside.txt", root / "filelink");
    // fs::exists follows links and reports this one as absent, so the routine has to look at the
    // link itself; left in place, it would keep root from being removed.
    fs::create_symlink(tmp / "nowhere", root / "dangling");

    DeleteFolderTree(root, true);

    // symlink_status does not follow links, so a link left at this path would be noticed as well.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
    EXPECT_EQ(test::ReadBytes(tmp / "outside" / "keep.txt"), test::ToBytes("keep"));
    EXPECT_EQ(test::ReadBytes(tmp / "outside.txt"), test::ToBytes("keep too"));
}

// A work folder that is itself a link (to a folder of the user's, say) is not
// a folder: nothing is emptied through it, in either mode, and the link stays.
TEST(DeleteFolderTree, AFolderThatIsALinkIsLeftAloneAsOneThatIsNotThere) {
    for (const bool removeFolder : {false, true}) {
        TempFolder tmp;
        WriteText(tmp / "Documents" / "thesis.odt", "years of work");
        WriteText(tmp / "Documents" / "old" / "notes.txt", "notes");
        const fs::path root = tmp / "work";
        fs::create_directory_symlink(tmp / "Documents", root);
        fs::path arg = root;
        if (removeFolder) arg += "/";  // with a separator a link would otherwise be followed
        EXPECT_NO_THROW(DeleteFolderTree(arg, removeFolder));
        EXPECT_EQ(test::ReadBytes(tmp / "Documents" / "thesis.odt"), test::ToBytes("years of work"));
        EXPECT_EQ(test::ReadBytes(tmp / "Documents" / "old" / "notes.txt"), test::ToBytes("notes"));
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root)));
    }
}

// A sub-folder swapped for a link while the tree is being emptied (between
// the listing and its turn) goes as the link it now is; removal never leaves
// the folder.
TEST(DeleteFolderTree, ASubFolderSwappedForALinkMeanwhileIsRemovedAsALink) {
    TempFolder tmp;
    WriteText(tmp / "Documents" / "thesis.odt", "years of work");
    const fs::path root = tmp / "work";
    WriteText(root / "a" / "first", "1");
    WriteText(root / "b" / "second", "2");
    RecordingRemover rec;
    rec.onCall = [&](const fs::path& p) {
        if (p != root / "a" / "first") return;
        // At this point b has been listed as a folder but its turn has not come. The routine must
        // look at it again then, or it would go on into Documents.
        fs::remove_all(root / "b");
        fs::create_directory_symlink(tmp / "Documents", root / "b");
    };
    DeleteFolderTree(root, true, rec.Seam());
    EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
    EXPECT_EQ(test::ReadBytes(tmp / "Documents" / "thesis.odt"), test::ToBytes("years of work"));
    // The link b is handed to the remover like a file, and nothing below it is ever asked for.
    EXPECT_EQ(Relative(rec.calls, root), (std::vector<std::string>{"a/first", "b"}));
}

TEST(DeleteFolderTree, EmptyOrRelativePathIsRefusedBeforeAnythingIsTouched) {
    TempFolder tmp;
    WriteText(tmp / "rel" / "file", "f");
    const fs::path before = fs::current_path();
    // Makes "rel" name a folder that exists, so the refusal must come from the form of the path; a
    // missing folder would raise no error at all.
    fs::current_path(tmp.path());
    EXPECT_THROW(DeleteFolderTree("", false), FileError);
    EXPECT_THROW(DeleteFolderTree("", true), FileError);
    EXPECT_THROW(DeleteFolderTree("rel", true), FileError);
    EXPECT_THROW(DeleteFolderTree("rel/", false), FileError);
    // Restored before TempFolder removes the folder, which would otherwise still be the current
    // one.
    fs::current_path(before);
    EXPECT_TRUE(fs::exists(tmp / "rel" / "file"));
}

TEST(ListFolder, OrderIsCaseInsensitiveByUpperCasedName) {
    TempFolder tmp;
    // LANGA and LANG_EN tell upper-casing from lower-casing: 'A' (0x41) sorts before '_' (0x5F),
    // but 'a' (0x61) would sort after it. "A" and "a" are equal once upper-cased, and "A" has to
    // come first.
    for (const char* n : {"b", "a", "A", "C", "LANGA", "LANG_EN", "~x", "_y", "Z"}) WriteText(tmp / n, "");
    fs::create_directory(tmp / "B_dir");
    bool ok = false;
    std::vector<std::string> names;
    for (const auto& e : ListFolder(tmp.path(), &ok)) names.push_back(e.name);
    EXPECT_TRUE(ok);
    // '_' (0x5F) sorts after the upper-case letters, '~' after everything.
    EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "b", "B_dir", "C", "LANGA", "LANG_EN", "Z", "_y", "~x"}));
}

TEST(ListFolder, ReportsFoldersSizesAndLinksAsTheyAre) {
    TempFolder tmp;
    WriteText(tmp / "f", "12345");
    fs::create_directory(tmp / "d");
    fs::create_directory_symlink(tmp / "d", tmp / "l");
    const auto entries = ListFolder(tmp.path());
    ASSERT_EQ(entries.size(), 3u);
    // Entries come in name order: d, f, l.
    EXPECT_TRUE(entries[0].isDirectory);
    EXPECT_EQ(entries[1].name, "f");
    EXPECT_EQ(entries[1].size, 5u);
    EXPECT_EQ(entries[2].name, "l");
    // A link to a folder is listed as no directory, which keeps a caller from descending through
    // it.
    EXPECT_FALSE(entries[2].isDirectory);

    // Starts as true so that the check below proves the failed listing cleared it.
    bool ok = true;
    EXPECT_TRUE(ListFolder(tmp / "absent", &ok).empty());
    EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace galyx
