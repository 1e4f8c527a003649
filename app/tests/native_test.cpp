/*
 * Checks the native helpers. Dialog options sent by the console as JSON are read into a
 * DialogOptions value, or refused with a message naming the first problem. The case-blind glob
 * built for an extension is tried against a real GTK file filter. A suggested download name is cut
 * down to a plain file name. unused_path numbers a taken name until it finds one free in a folder.
 * The unused-path cases each run in a fresh mkdtemp folder that TearDown removes.
 */
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include "native.hpp"

namespace quorvex::app::native {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct GoodOptions {
    DialogKind kind;
    const char* options;
    DialogOptions want;
};

TEST(DialogOptionsTest, ReadsWhatTheConsoleSends) {
    const std::vector<GoodOptions> cases{
        {DialogKind::save,
         R"({"title":"Backup database","defaultPath":"exam-backup.db","filters":[{"name":"SQLite","extensions":["db"]}]})",
         {DialogKind::save, "Backup database", "exam-backup.db", {{"SQLite", {"db"}}}}},
        {DialogKind::open, R"({"title":"Choose a backup to restore","filters":[{"name":"SQLite","extensions":["db"]}]})",
         {DialogKind::open, "Choose a backup to restore", std::nullopt, {{"SQLite", {"db"}}}}},
        // Absent and null are the same; one file only is what an open dialog does anyway.
        {DialogKind::open, R"({"title":"","defaultPath":null,"filters":null,"multiple":false})",
         {DialogKind::open, "", std::nullopt, {}}},
        {DialogKind::save, R"({"title":"t","filters":[{"name":"Archives","extensions":["tar.gz","zip","c++"]}]})",
         {DialogKind::save, "t", std::nullopt, {{"Archives", {"tar.gz", "zip", "c++"}}}}},
    };
    // Fields are compared one by one, so a failure names the field and the options text that
    // produced it.
    for (const auto& c : cases) {
        auto got = parse_dialog_options(c.kind, json::parse(c.options));
        ASSERT_TRUE(got) << c.options << ": " << got.error().message();
        EXPECT_EQ(got->kind, c.want.kind) << c.options;
        EXPECT_EQ(got->title, c.want.title) << c.options;
        EXPECT_EQ(got->default_path, c.want.default_path) << c.options;
        EXPECT_EQ(got->filters, c.want.filters) << c.options;
    }
}

TEST(DialogOptionsTest, RefusesBadOptionsWithAText) {
    // A false multiple is accepted, but true is refused. Unknown keys are refused both on the
    // options and on each filter.
    const std::vector<std::pair<json, std::string>> cases{
        {json::array(), "dialog options must be an object"},
        {json::object(), "the dialog needs a title"},
        {{{"title", 5}}, "the dialog's title must be a text"},
        {{{"title", std::string("a\0b", 3)}}, "the dialog's title must not contain a NUL character"},
        {{{"title", "t"}, {"defaultPath", json::array()}}, "the dialog's defaultPath must be a text"},
        {{{"title", "t"}, {"multiple", true}}, "only one file can be chosen"},
        {{{"title", "t"}, {"multiple", "no"}}, "the dialog's multiple must be true or false"},
        {{{"title", "t"}, {"directory", true}}, "unknown dialog option \"directory\""},
        {{{"title", "t"}, {"filters", "db"}}, "the dialog's filters must be a list"},
        {{{"title", "t"}, {"filters", {"db"}}}, "each dialog filter must be an object {name, extensions}"},
        {{{"title", "t"}, {"filters", {{{"name", "SQLite"}}}}}, "each dialog filter must be an object {name, extensions}"},
        {{{"title", "t"}, {"filters", {{{"name", "S"}, {"extensions", {"db"}}, {"mime", "x"}}}}},
         "unknown dialog filter field \"mime\""},
        {{{"title", "t"}, {"filters", {{{"name", 1}, {"extensions", {"db"}}}}}}, "a dialog filter's name must be a text"},
        {{{"title", "t"}, {"filters", {{{"name", "S"}, {"extensions", json::array()}}}}},
         "dialog filter \"S\" needs a list of extensions"},
    };
    for (const auto& [options, text] : cases) {
        auto got = parse_dialog_options(DialogKind::open, options);
        ASSERT_FALSE(got) << options.dump();
        EXPECT_EQ(got.error().message(), text) << options.dump();
    }
    // Anything that would be read as a pattern or a path is not an extension.
    for (const json& bad : {json(".db"), json("*.db"), json("db."), json("tar..gz"), json("d/b"), json("[db]"),
                           json(""), json(3)}) {
        // Each bad value is placed as the only extension of an otherwise valid filter. The message
        // embeds its JSON dump, so texts appear quoted and the number 3 bare.
        auto got = parse_dialog_options(
            DialogKind::save, {{"title", "t"}, {"filters", {{{"name", "S"}, {"extensions", {bad}}}}}});
        ASSERT_FALSE(got) << bad.dump();
        EXPECT_EQ(got.error().message(),
                  "dialog filter \"S\" has " + bad.dump() + " where an extension such as \"json\" belongs");
    }
}

TEST(DialogOptionsTest, ExtensionPatternMatchesEitherLetterCase) {
    // Each letter becomes a bracket pair of its lower and upper case; dots stay literal. "db"
    // therefore becomes "*.[dD][bB]".
    EXPECT_EQ(extension_pattern("db"), "*.[dD][bB]");
    EXPECT_EQ(extension_pattern("tar.gz"), "*.[tT][aA][rR].[gG][zZ]");

    GtkFileFilter* filter = gtk_file_filter_new();
    // The new filter starts with a floating reference; sinking it makes the final g_object_unref
    // the call that frees it.
    g_object_ref_sink(filter);
    gtk_file_filter_add_pattern(filter, extension_pattern("mp4").c_str());
    const auto matches = [&](const char* name) {
        // Only the display name is offered, so the filter matches on the pattern alone.
        GtkFileFilterInfo info{};
        info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
        info.display_name = name;
        return gtk_file_filter_filter(filter, &info) != FALSE;
    };
    EXPECT_TRUE(matches("clip.mp4"));
    EXPECT_TRUE(matches("CLIP.MP4"));
    EXPECT_TRUE(matches("clip.Mp4"));
    // The glob must match up to the end of the name, so a further extension fails.
    EXPECT_FALSE(matches("clip.mp4.txt"));
    EXPECT_FALSE(matches("clip.mp3"));
    g_object_unref(filter);
}

TEST(DownloadNameTest, KeepsOnlyAPlainFileName) {
    // Only the last path component is kept. Control characters such as newline and DEL become
    // underscores. An empty result, or one that is only "." or "..", falls back to "download".
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Physics_2-results.csv", "Physics_2-results.csv"},
        {"../../.bashrc", ".bashrc"},
        {"/etc/passwd", "passwd"},
        {"a\nb\x7f.csv", "a_b_.csv"},
        {"", "download"},
        {"folder/", "download"},
        {"..", "download"},
        {".", "download"},
    };
    for (const auto& [suggested, want] : cases) EXPECT_EQ(safe_file_name(suggested), want) << suggested;
}

class UnusedPathTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, which is why the pattern is a writable array.
        char pattern[] = "/tmp/quorvex-names-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    void take(const std::string& name) { std::ofstream(dir_ / name) << "kept"; }

    fs::path dir_;
};

TEST_F(UnusedPathTest, NumbersTakenNamesBeforeTheExtension) {
    // A free name comes back unchanged.
    EXPECT_EQ(unused_path(dir_, "results.csv"), dir_ / "results.csv");
    take("results.csv");
    take("results (1).csv");
    // With the name and "(1)" both taken, the count goes on to 2.
    EXPECT_EQ(unused_path(dir_, "results.csv"), dir_ / "results (2).csv");

    take("notes");
    EXPECT_EQ(unused_path(dir_, "notes"), dir_ / "notes (1)");
    take(".profile");
    // A leading dot does not start an extension, so the number goes at the end.
    EXPECT_EQ(unused_path(dir_, ".profile"), dir_ / ".profile (1)");
    take("a.tar.gz");
    // Only the last extension is split off, so the number lands before ".gz".
    EXPECT_EQ(unused_path(dir_, "a.tar.gz"), dir_ / "a.tar (1).gz");
    // A link pointing nowhere would still be written through.
    fs::create_symlink(dir_ / "missing", dir_ / "link.csv");
    EXPECT_EQ(unused_path(dir_, "link.csv"), dir_ / "link (1).csv");
}

}  // namespace
}  // namespace quorvex::app::native
