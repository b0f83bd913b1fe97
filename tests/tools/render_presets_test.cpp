// qor-render's presets end to end with the ZEL-MOR module, in a preset folder of the test's own
// ($APPDATA points the tool there).
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "plugin/descriptor.h"
#include "plugin/presets.h"

namespace {

namespace fs = std::filesystem;
using namespace qor;

// Gives each test a preset folder of its own and runs the tool as a separate process, which
// inherits the changed environment. folder is built from root, so root must stay declared first.
// The test name and a random number keep runs at the same time apart.
struct PresetTool {
    fs::path root = fs::temp_directory_path() /
                    ("qor-render-presets-" +
                     std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                     std::to_string(std::random_device{}()));
    fs::path folder = root / "QOR" / "ZEL-MOR" / "presets";
    // Hold the output of the latest run only; each run replaces them.
    std::string out, err;

    PresetTool() {
        // Must exist before the first run, because the shell opens out.txt and err.txt in it. The
        // preset folder below it is left for the tool to create.
        fs::create_directories(root);
#ifdef _WIN32
        // The wide version, since paths hold wide characters on Windows.
        SetEnvironmentVariableW(L"APPDATA", root.c_str());
#else
        // The 1 replaces a value that is already set, so the user's own folder is never used.
        setenv("APPDATA", root.c_str(), 1);
#endif
    }
    ~PresetTool() {
        std::error_code ec;
        // The error_code form doesn't throw; an exception leaving a destructor would end the whole
        // test program.
        fs::remove_all(root, ec);
    }
    static std::string read(const fs::path& path) {
        // A missing file reads as empty text, so a comparison fails later instead of an exception
        // being thrown here.
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Exit status of the tool; its output lands in `out` and `err`.
    int run(const std::string& arguments, const char* plugin = QOR_ZELMOR_PLUGIN) {
        // Paths are quoted in case they hold spaces, but arguments go in as they are, so callers
        // quote their own.
        std::string command = std::string("\"") + QOR_RENDER_TOOL + "\" --plugin \"" + plugin + "\" " + arguments +
                              " >\"" + (root / "out.txt").string() + "\" 2>\"" + (root / "err.txt").string() + "\"";
#ifdef _WIN32
        command = "\"" + command + "\"";  // cmd.exe takes off the outermost pair of quotes
#endif
        // Compare this only with zero: on POSIX it is a wait status, not the plain exit code.
        int status = std::system(command.c_str());
        out = read(root / "out.txt");
        err = read(root / "err.txt");
#ifdef _WIN32
        for (std::string* text : {&out, &err})  // text output ends its lines in CR LF there
            for (std::size_t at; (at = text->find("\r\n")) != std::string::npos;) text->erase(at, 1);
#endif
        return status;
    }
    Json params_of(const fs::path& path) {
        auto preset = zelmor::parse_preset(read(path));
        EXPECT_TRUE(preset) << path << ": " << preset.error();
        // After a recorded failure an empty Json lets the test go on to its other checks.
        return preset ? preset->params : Json();
    }
};

TEST(RenderPresets, SaveListApplyAndSaveAgain) {
    PresetTool tool;
    // Values are given as display text and checked below as stored: "MM-2" becomes "mm2" and "4x"
    // becomes 2.
    ASSERT_EQ(tool.run("--save-preset Live/Loud --set thresh=-20 --set caps=\"MM-2\" --set os=4x --set ext=On"), 0)
        << tool.err;
    Json loud = tool.params_of(tool.folder / "Live" / "Loud.json");
    EXPECT_EQ(loud["thresh"]["f32"], -20.f);
    EXPECT_EQ(loud["caps"]["string"], "mm2");
    EXPECT_EQ(loud["os"]["i32"], 2);  // kept in the file, though applying skips it
    // Not set on the command line, yet saved: the file holds the other parameters too, with the
    // values they have.
    EXPECT_EQ(loud["input"]["f32"], 6.f);

    ASSERT_EQ(tool.run("--list-presets"), 0) << tool.err;
    // The whole output is compared, so the order counts: the factory preset first, then the saved
    // one with its path.
    EXPECT_EQ(tool.out, "Init/Init  (factory)\nLive/Loud  " + (tool.folder / "Live" / "Loud.json").string() + "\n");

    // Applied by name, then by file, and --set after it: "os" and "ext" stay as they were.
    for (std::string preset : {std::string("Loud"), std::string("Live/Loud"), (tool.folder / "Live" / "Loud.json").string()}) {
        ASSERT_EQ(tool.run("--preset \"" + preset + "\" --set input=3 --save-preset Copy"), 0) << tool.err;
        // A name without a category goes to "User". Each round overwrites the same file.
        Json copy = tool.params_of(tool.folder / "User" / "Copy.json");
        EXPECT_EQ(copy["thresh"]["f32"], -20.f) << preset;
        EXPECT_EQ(copy["caps"]["string"], "mm2") << preset;
        EXPECT_EQ(copy["input"]["f32"], 3.f) << preset;
        EXPECT_EQ(copy["os"]["i32"], 1) << preset;
        EXPECT_EQ(copy["ext"]["bool"], false) << preset;
    }

    // The factory preset brings every other parameter back to its default.
    ASSERT_EQ(tool.run("--set mix=0.5 --preset Init --save-preset Reset"), 0) << tool.err;
    Json reset = tool.params_of(tool.folder / "User" / "Reset.json");
    EXPECT_EQ(reset["mix"]["f32"], 0.5f);  // --set comes after the preset
    // Init comes last and must undo everything Loud changed, so the saved parameters equal the
    // factory ones exactly.
    ASSERT_EQ(tool.run("--preset Loud --preset Init --save-preset Reset"), 0) << tool.err;
    EXPECT_EQ(tool.params_of(tool.folder / "User" / "Reset.json"), zelmor::factory_preset().preset.params);

    ASSERT_EQ(tool.run("--preset Loud --length 0.1"), 0) << tool.err;
    EXPECT_NE(tool.out.find("rendered:"), std::string::npos);
}

TEST(RenderPresets, FailuresGiveTheMessagesAndAnErrorStatus) {
    PresetTool tool;
    fs::create_directories(tool.root / "files");
    // The stream is a temporary that closes at the end of its statement, so the file is complete
    // before the tool reads it.
    auto file = [&](const char* name, const std::string& text) {
        std::ofstream(tool.root / "files" / name, std::ios::binary) << text;
        return (tool.root / "files" / name).string();
    };
    // Stops right after the plug-in id, inside the open string; the text added to it starts with
    // the closing quote.
    const std::string head = std::string(R"({"format":"qor-preset","format_version":1,"plugin":")") + zelmor::kPluginId;
    // Building the table writes all the damaged files, so they exist before the first run.
    struct Case {
        std::string arguments, message;
    } cases[] = {
        {"--preset " + file("damaged.json", "{\"format\":"), "damaged preset: "},
        {"--preset " + file("other.json", R"({"format":"other","format_version":1,"plugin":"x","name":"n","params":{}})"),
         "this is not a QOR preset"},
        {"--preset " + file("foreign.json",
                            R"({"format":"qor-preset","format_version":1,"plugin":"com.example.x","name":"n","params":{}})"),
         "this preset belongs to another plugin (com.example.x)"},
        {"--preset " + file("twice.json", head + R"(","format_version":1,"name":"n","params":{}})"),
         "damaged preset: duplicate field `format_version`"},
        {"--preset " + file("newer.json", R"({"format":"qor-preset","format_version":2,"plugin":")" +
                                              std::string(zelmor::kPluginId) + R"(","name":"n","params":{}})"),
         "this preset is from a newer version of the plugin"},
        {"--preset Missing --length 0.1", "no preset file or preset named \"Missing\""},
        {"--save-preset \"Live/ . \"", "the preset needs a name"},
        {"--save-preset Live/x --preset Missing", "no preset file or preset named \"Missing\""},
    };
    for (const Case& c : cases) {
        // Runs the tool and fills err, so it has to come before the message check. EXPECT lets the
        // remaining rows run after a failure.
        EXPECT_NE(tool.run(c.arguments), 0) << c.arguments;
        EXPECT_NE(tool.err.find(c.message), std::string::npos) << c.arguments << "\n" << tool.err;
    }
    // Two rows tried to save under "Live"; a refused save must not leave even the category folder
    // behind.
    EXPECT_FALSE(fs::exists(tool.folder / "Live"));

    // Nothing has been saved so far, so the test creates the folder itself to have a place for the
    // blocking file.
    fs::create_directories(tool.folder);
    std::ofstream(tool.folder / "Blocked") << "a file where the category folder would go";
    EXPECT_NE(tool.run("--save-preset Blocked/x"), 0);
    EXPECT_NE(tool.err.find("preset folder: "), std::string::npos) << tool.err;

    // The same option that works with the ZEL-MOR module must be refused for another plug-in.
    EXPECT_NE(tool.run("--preset Init --length 0.1", QOR_FIXTURE_PLUGIN), 0);
    EXPECT_NE(tool.err.find("presets are ZEL-MOR's"), std::string::npos) << tool.err;
}

}  // namespace
