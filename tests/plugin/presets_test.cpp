// Presets against files in a temporary folder of each test's own: names, the file form, listing,
// parsing, applying to an instance, deleting, hostile names, links and failed or racing saves.
#include "plugin/presets.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "framework/clap/ext/params.h"
#include "plugin/descriptor.h"
#include "module/instance.h"
#include "plugin/parameters.h"
#include "tests/support/fake_host.h"

namespace qor::zelmor {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// The process environment itself, which the plug-in reads (an empty value removes the name).
int setenv(const char* name, const char* value, int) { return SetEnvironmentVariableA(name, value) ? 0 : -1; }
// A null value deletes the variable. The result follows the POSIX function, 0 for success and -1
// for failure.
int unsetenv(const char* name) { return SetEnvironmentVariableA(name, nullptr) ? 0 : -1; }
#endif

// One folder per test and run, since ctest runs the tests at the same time.
struct TempFolder {
    // The test's name keeps tests of one run apart, and the random number keeps runs apart.
    fs::path root = fs::temp_directory_path() /
                    ("qor-presets-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) +
                     "-" + std::to_string(std::random_device{}()));
    // Built from root, so it must stay declared after it: members are initialised in the order of
    // declaration.
    fs::path presets = root / "presets";
    TempFolder() { fs::create_directories(presets); }
    // The error code form does not throw on a file system error, which would end the whole test
    // program if it left a destructor.
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// Binary mode keeps line ends as they are on disk, so comparisons are byte for byte. A file that
// cannot be opened reads as an empty text.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Makes the parent folders as needed. The stream is a temporary that closes at the end of its
// statement, so the file is complete when the function returns.
void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A path as UTF-8 with "/" between its parts, on every system.
std::string text_of(const fs::path& path) {
    // The UTF-8 form comes as char8_t, which does not convert to std::string, so it is copied
    // character by character.
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

// A UTF-8 text as a path, on every system.
fs::path path_of(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

// Whether links can be made here (not under wine, nor on Windows without the right to).
bool can_make_links(const fs::path& folder) {
    // The probe's target need not exist, since making the link is the whole question. With the
    // error code a refusal becomes false instead of an exception.
    std::error_code ec;
    fs::create_symlink(folder / "no such target", folder / "link probe", ec);
    if (ec) return false;
    fs::remove(folder / "link probe", ec);
    return true;
}

// Every file and folder below `root`, as paths relative to it.
std::set<std::string> tree(const fs::path& root) {
    // The iterator does not enter linked folders by default, so a link shows up under its own name
    // and nothing behind it is listed. The set makes comparisons independent of the order the
    // system returns.
    std::set<std::string> names;
    for (auto& e : fs::recursive_directory_iterator(root)) names.insert(text_of(e.path().lexically_relative(root)));
    return names;
}

// Both arguments are pasted in unescaped: params must be a complete JSON value, and extra must
// begin with its own comma. The fixed name "n" and category "c" let tests tell the file's contents
// from its location.
std::string preset_text(std::string_view params, std::string_view extra = "") {
    return std::string(R"({"format":"qor-preset","format_version":1,"plugin":")") + kPluginId +
           R"(","name":"n","category":"c","note":"")" + std::string(extra) + R"(,"params":)" + std::string(params) + "}";
}

Json parse_json(std::string_view text) { return Json::parse(text); }

// A running plug-in with its own host. The host is declared first because creating the plug-in
// takes its address, and it is destroyed last, after the destructor body has destroyed the
// plug-in.
struct Instance {
    test::FakeHost host;
    const clap_plugin_t* plugin = create_instance(&host.host);
    PluginShell& shell = shell_of_instance(plugin);
    Instance() { plugin->init(plugin); }
    ~Instance() { plugin->destroy(plugin); }
    // The index is the registration order of the parameter table, the same one that kInput and its
    // siblings give.
    Param& param(uint32_t index) { return params(shell).items[index]; }
    // The gesture events the shell has queued for the host since the last call.
    test::Events take_events() {
        // The input list stays empty, so the flush hands the plug-in no changes and the output
        // holds just what it had queued itself.
        test::Events in, out;
        clap_input_events_t in_list = in.input();
        clap_output_events_t out_list = out.output();
        auto* ext = static_cast<const clap_plugin_params_t*>(plugin->get_extension(plugin, CLAP_EXT_PARAMS));
        ext->flush(plugin, &in_list, &out_list);
        return out;
    }
};

// Wraps the parameters in a preset and parses it as a file would be. The path is a bare name for
// which no file is written: applying works from the parsed preset.
PresetEntry entry_with(std::string_view params_json) {
    auto preset = parse_preset(preset_text(params_json));
    // GoogleTest evaluates the streamed message only on failure, so error() is not called on a
    // result that holds a preset.
    EXPECT_TRUE(preset) << preset.error();
    return {"n", "c", preset.value_or(Preset{}), fs::path("n.json"), true};
}

// Cleaning trims white space and dots at both ends, replaces characters that file systems refuse
// with "_", puts "_" before device names and cuts at 64 characters. For "../../etc/passwd" the
// leading dots go, leaving "/../etc/passwd", and the three slashes become "_".
TEST(PresetNames, AreSanitised) {
    const std::string seventy(70, 'x');
    std::string seventy_wide;
    // Two bytes per character, so the 70 characters take 140 bytes and a cut to 64 characters
    // leaves 128.
    for (int i = 0; i < 70; ++i) seventy_wide += "\u00e9";
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  My: preset?.  ", "My_ preset_"},
        {"con", "_con"},
        {"COM4", "_COM4"},
        {"Prn", "_Prn"},
        {"nul.txt", "_nul.txt"},  // a device name keeps its meaning with any extension
        {"com5", "_com5"},        // COM1 … COM9 and LPT1 … LPT9 are all devices
        {"lpt4", "_lpt4"},
        {"COM\u00b9", "_COM\u00b9"},
        {"console", "console"},
        {"com10", "com10"},
        {"lpt", "lpt"},
        {seventy, std::string(64, 'x')},
        {seventy_wide, seventy_wide.substr(0, 128)},  // 64 characters, not bytes
        {std::string(63, 'a') + " b", std::string(63, 'a')},  // cut, then trimmed again
        {"a<b>c:d\"e/f\\g|h?i*j", "a_b_c_d_e_f_g_h_i_j"},
        {"tab\there\x01\x7f", "tab_here__"},
        {"\xc2\x85line\xc2\x9f", "line_"},  // U+0085 is white space, U+009F a control
        {"\u3000wide space\u3000", "wide space"},
        {"../../etc/passwd", "_.._etc_passwd"},
        {"C:\\Windows", "C__Windows"},
        {"..", ""},
        {" . . ", ""},
        {"", ""},
        {"bad \xff byte", "bad \ufffd byte"},
        {"Gr\u00fc\u00dfe", "Gr\u00fc\u00dfe"},
    };
    for (const Case& c : cases) EXPECT_EQ(sanitize_preset_name(c.in), c.out) << "\"" << c.in << "\"";
    // The length is given explicitly because a plain literal would end at the zero byte, which has
    // to become "_" like other control characters.
    EXPECT_EQ(sanitize_preset_name(std::string_view("a\0b", 3)), "a_b");
}

// Sets environment variables for one test and puts the old values back at its end.
struct ScopedEnvironment {
    // An empty optional records that the variable was unset, which is not the same as set to an
    // empty text.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    void set(const char* name, const char* value) {
        // The old value is copied before the change, since setting a variable may invalidate the
        // pointer that getenv returned.
        const char* old = std::getenv(name);
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    // Undone in reverse, so that a name set twice gets back the value it had before the first
    // change.
    ~ScopedEnvironment() {
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
            else unsetenv(it->first.c_str());
        }
    }
};

#ifdef _WIN32
// Windows: "APPDATA" when it is an absolute path, else a folder of the user's temporary one;
// names outside ASCII reach the file system unchanged.
TEST(PresetFolder, ComesFromAppDataOnWindows) {
    // The cases below change the variable directly; the guard only has to know its name and old
    // value to restore it.
    ScopedEnvironment env;
    const fs::path temporary = fs::temp_directory_path() / "qor";
    struct Case {
        const wchar_t* appdata;  // null: unset
        fs::path expected_base;
    } cases[] = {
        {L"C:\\Users\\Ann\\AppData\\Roaming", L"C:\\Users\\Ann\\AppData\\Roaming"},
        {L"C:\\Users\\Ann\\Dr\u00e1ha \u00c5", L"C:\\Users\\Ann\\Dr\u00e1ha \u00c5"},
        {L"relative", temporary},
        {nullptr, temporary},
    };
    env.set("APPDATA", "x");  // keeps the old value for the end
    for (const Case& c : cases) {
        // The wide function is needed for names outside ASCII: the one with an A suffix converts
        // through the current code page, which may lack these letters.
        ASSERT_TRUE(SetEnvironmentVariableW(L"APPDATA", c.appdata));
        EXPECT_EQ(preset_folder(), c.expected_base / "QOR" / "ZEL-MOR" / "presets") << (c.appdata ? "set" : "unset");
    }

    TempFolder dir;
    const fs::path appdata = dir.root / L"\u017dlt\u00fd \u00fa\u010det";
    ASSERT_TRUE(SetEnvironmentVariableW(L"APPDATA", appdata.c_str()));
    // The temporary instance is destroyed at the end of this statement; the test goes on with its
    // own copy of the values.
    const Json values = current_params(Instance().shell);
    for (int round = 0; round < 2; ++round) {  // the second save replaces the first file
        auto saved = save_preset(preset_folder(), "\u010cist\u00fd", "", values);
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(*saved, appdata / "QOR" / "ZEL-MOR" / "presets" / "User" / L"\u010cist\u00fd.json");
        EXPECT_TRUE(fs::is_regular_file(*saved));
    }
    const fs::path user = appdata / "QOR" / "ZEL-MOR" / "presets" / "User";
    EXPECT_EQ(std::distance(fs::directory_iterator(user), fs::directory_iterator()), 1);  // no temporary file left
}
#else
// With no user folder known, presets go below the shared temporary folder, where others may have
// put something under the expected name first. Each case prepares that name in one way and checks
// that a save either uses a private folder or refuses with the reason.
TEST(PresetFolder, WithoutAUserFolderOnlyAFolderOfThisUsersOwnIsUsed) {
    TempFolder dir;
    ScopedEnvironment env;
    env.set("APPDATA", nullptr);
    env.set("XDG_DATA_HOME", nullptr);
    env.set("HOME", nullptr);
    // On POSIX systems the temporary folder is taken from TMPDIR, so the test can prepare the
    // folder without touching the real one. The test's own folder was already placed before this
    // change.
    env.set("TMPDIR", dir.root.c_str());
    // The effective user id in the name gives users of one machine separate folders.
    const fs::path own = dir.root / ("qor-" + std::to_string(geteuid()));
    ASSERT_EQ(preset_folder(), own / "QOR" / "ZEL-MOR" / "presets");
    const Json values = current_params(Instance().shell);

    // What stands at the user's own folder name before the save.
    enum class Before { nothing, private_folder, shared_folder, link, file, other_owner };
    struct Case {
        Before before;
        // The end of the message; the expected text puts "preset folder: " and the full path in
        // front of it.
        const char* error_end;  // empty: saved
    } cases[] = {
        {Before::nothing, ""},
        {Before::private_folder, ""},
        {Before::shared_folder, " can be written by other users"},
        {Before::link, " is a symbolic link, not a folder"},
        {Before::file, " is not a folder"},
        {Before::other_owner, " belongs to another user"},
    };
    for (const Case& c : cases) {
        // Starts each case from nothing. If the previous case left a link, remove_all removes the
        // link itself and not what it points to.
        fs::remove_all(own);
        fs::remove_all(dir.root / "elsewhere");
        fs::create_directories(dir.root / "elsewhere");
        // Open to all, so that a save which followed the link would succeed in writing here and be
        // noticed by the emptiness check below.
        fs::permissions(dir.root / "elsewhere", fs::perms::all);
        switch (c.before) {
            case Before::nothing: break;
            // The permissions are set in a second step because those given at creation are reduced
            // by the process's umask.
            case Before::private_folder: fs::create_directory(own); fs::permissions(own, fs::perms::owner_all); break;
            case Before::shared_folder: fs::create_directory(own); fs::permissions(own, fs::perms::all); break;
            case Before::link: fs::create_directory_symlink(dir.root / "elsewhere", own); break;
            case Before::file: write_text(own, "x"); break;
            case Before::other_owner:
                // This continues the loop over the cases, not just the switch, so the case is
                // skipped without a failure.
                if (geteuid() != 0) continue;  // only the superuser can give a folder away
                fs::create_directory(own);
                fs::permissions(own, fs::perms::owner_all);
                // The number only has to differ from the caller's id, which is 0 at this point.
                ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
                break;
        }
        auto saved = save_preset(preset_folder(), "x", "", values);
        if (*c.error_end == '\0') {
            ASSERT_TRUE(saved) << saved.error();
            EXPECT_EQ(*saved, own / "QOR" / "ZEL-MOR" / "presets" / "User" / "x.json");
            struct stat info {};
            // lstat describes the entry itself, so a link would not pass for the folder behind it.
            // The mask drops the file type bits, leaving 0700: full access for the owner and none
            // for others, whether the save made the folder or found it.
            ASSERT_EQ(lstat(own.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0700u);
        } else {
            ASSERT_FALSE(saved) << int(c.before);
            EXPECT_EQ(saved.error(), "preset folder: " + own.string() + c.error_end);
            // Holds in each refused case; in the link case it proves that nothing was written
            // through the link.
            EXPECT_TRUE(fs::is_empty(dir.root / "elsewhere"));
        }
    }
}

// The order is APPDATA, then XDG_DATA_HOME, then ".local/share" below HOME, then the temporary
// folder. An empty or relative value counts as unset: with APPDATA "relative" and nothing else,
// the temporary folder is used.
TEST(PresetFolder, ComesFromTheEnvironmentAndIsNotCreated) {
    struct Env {
        // Null leaves the variable unset for the case.
        const char *appdata, *xdg, *home;
        std::string expected_base;  // empty: the temporary folder
    } cases[] = {
        {"/tmp/qor-appdata", "/x", "/h", "/tmp/qor-appdata"},
        {nullptr, "/tmp/qor-xdg", "/h", "/tmp/qor-xdg"},
        {"", "/tmp/qor-xdg", "/h", "/tmp/qor-xdg"},
        {nullptr, nullptr, "/tmp/qor-home", "/tmp/qor-home/.local/share"},
        {nullptr, "relative", "/tmp/qor-home", "/tmp/qor-home/.local/share"},
        {"relative\\appdata", "/tmp/qor-xdg", "/h", "/tmp/qor-xdg"},
        {"relative", nullptr, nullptr, ""},
        {nullptr, nullptr, nullptr, ""},
    };
    auto saved = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    auto put = [](const char* name, const char* value) {
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    };
    // Taken before the first case changes anything, and as copies that later changes cannot alter.
    const auto appdata = saved("APPDATA"), xdg = saved("XDG_DATA_HOME"), home = saved("HOME");
    for (const Env& e : cases) {
        put("APPDATA", e.appdata);
        put("XDG_DATA_HOME", e.xdg);
        put("HOME", e.home);
        // Without a folder of the user's, this user's own folder in the shared temporary one.
        fs::path base = e.expected_base.empty() ? fs::temp_directory_path() / ("qor-" + std::to_string(geteuid()))
                                                : fs::path(e.expected_base);
        EXPECT_EQ(preset_folder(), base / "QOR" / "ZEL-MOR" / "presets");
        // Asking for the folder must not create it. The fallback in the temporary folder is left
        // out, since it may exist already for other reasons.
        if (!e.expected_base.empty()) {
            EXPECT_FALSE(fs::exists(e.expected_base));
        }
    }
    // The loop uses EXPECT alone, so the old values are put back even when a case fails. An ASSERT
    // there would return early and leave the changed environment to later tests.
    put("APPDATA", appdata ? appdata->c_str() : nullptr);
    put("XDG_DATA_HOME", xdg ? xdg->c_str() : nullptr);
    put("HOME", home ? home->c_str() : nullptr);
}

#endif

// The members of "params" are sorted by id, not by registration. Choices are stored by a stable
// id, "mm2" where the display says "MM-2", and each value is wrapped in an object that names its
// type.
TEST(PresetFile, SavedBytesHaveTheExactForm) {
    TempFolder dir;
    Instance in;
    // Held as a 32-bit float but written as "0.1", the short text that reads back to the same
    // float, not the longer digits of its widened value.
    set_plain_value(in.param(kInput), 0.1);
    set_plain_value(in.param(kCaps), 9);
    set_plain_value(in.param(kLink), 0);
    auto path = save_preset(dir.presets, "  My: preset?.  ", "", current_params(in.shell));
    ASSERT_TRUE(path) << path.error();
    // The cleaned name serves for the file and is also the name written inside it; an empty
    // category becomes "User".
    EXPECT_EQ(*path, dir.presets / "User" / "My_ preset_.json");
    const std::string expected = std::string(R"({
  "format": "qor-preset",
  "format_version": 1,
  "plugin": ")") + kPluginId + R"(",
  "name": "My_ preset_",
  "category": "User",
  "note": "",
  "params": {
    "caps": {
      "string": "mm2"
    },
    "ext": {
      "bool": false
    },
    "feed": {
      "string": "v60"
    },
    "input": {
      "f32": 0.1
    },
    "link": {
      "bool": false
    },
    "micgain": {
      "f32": 15.0
    },
    "mix": {
      "f32": 1.0
    },
    "os": {
      "i32": 1
    },
    "output": {
      "f32": -12.0
    },
    "power": {
      "bool": true
    },
    "ref": {
      "f32": 0.0
    },
    "step": {
      "f32": 20.0
    },
    "thresh": {
      "f32": -30.0
    },
    "trim": {
      "f32": 0.5
    },
    "weight": {
      "string": "flat"
    }
  }
})";
    // Compares the whole file, so the two-space indent and the absence of a line end after the
    // last brace count too.
    EXPECT_EQ(read_text(*path), expected);
}

TEST(PresetFile, FloatsReadBackExactlyAndTextIsEscaped) {
    // Includes the largest finite float, the smallest normal one and 16777216, a whole number that
    // must still be written as a float.
    for (float v : {0.1f, -30.f, 1e-7f, 3.4028235e38f, 0.3333333f, 1.17549435e-38f, 16777216.f}) {
        Preset p{kPresetFormat, 1, kPluginId, "n", "c", "", Json::object()};
        p.params["input"] = Json::object({{"f32", v}});
        std::string text = preset_file_text(p);
        auto back = parse_preset(text);
        ASSERT_TRUE(back) << back.error() << "\n" << text;
        // An exact comparison: a writer with too few digits would return a neighbouring float.
        EXPECT_EQ(back->params["input"]["f32"].get<float>(), v) << text;
        std::string number = Json(v).dump();
        // A point or an exponent in the text marks the number as a float; without it a whole value
        // would read back as an integer.
        EXPECT_NE(number.find_first_of(".e"), std::string::npos) << number;
    }
    // Quote, backslash, tab and line break need escaping in JSON, while the accented letter has to
    // survive as it is.
    Preset p{kPresetFormat, 1, kPluginId, "quote \" back \\ tab \t \u00e9", "c", "line\nbreak", Json::object()};
    auto back = parse_preset(preset_file_text(p));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, p.name);
    EXPECT_EQ(back->note, p.note);
}

// The category goes through the same cleaning as the name. "../.." loses its outer dots and its
// slash becomes "_", and ".hidden" loses its dot, as folders starting with one are not listed. For
// "a.b" the ending is appended, since replacing the extension would give "a.json".
TEST(PresetFile, SavedNamesAndFolders) {
    TempFolder dir;
    struct Case {
        const char *name, *category, *relative;
    } cases[] = {
        {"con", "", "User/_con.json"},
        {"COM4", "Live", "Live/_COM4.json"},
        {"com5", "  ", "User/_com5.json"},
        {"lpt4", "aux", "_aux/_lpt4.json"},
        {"x", "../..", "_/x.json"},
        {"Drums", ".hidden", "hidden/Drums.json"},
        {"a.b", "Live", "Live/a.b.json"},
    };
    for (const Case& c : cases) {
        auto path = save_preset(dir.presets, c.name, c.category, current_params(Instance().shell));
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(text_of(path->lexically_relative(dir.presets)), c.relative);
        EXPECT_TRUE(fs::is_regular_file(*path));
    }
    auto long_name = save_preset(dir.presets, std::string(70, 'n'), "", Json::object());
    ASSERT_TRUE(long_name);
    EXPECT_EQ(text_of(long_name->filename()), std::string(64, 'n') + ".json");

    // A name of dots and spaces is empty once cleaned. Unlike a category, which falls back to
    // "User", it has no default, so the save is refused.
    auto empty = save_preset(dir.presets, " ..  ", "Live", Json::object());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "the preset needs a name");
}

// The factory preset comes first, then categories and names sorted without regard to ASCII case:
// "a", "B", "User", "zeta". Files that are no presets are left out without an error.
TEST(PresetList, OrderAndSilentSkips) {
    TempFolder dir;
    const std::string good = preset_text("{}");
    const auto& p = dir.presets;
    write_text(p / "a" / "b.json", good);
    write_text(p / "B" / "A.json", good);
    write_text(p / "top.json", good);  // category "User"
    write_text(p / "User" / "Ab.json", good);
    write_text(p / "User" / "abc.json", good);
    write_text(p / path_of("\u00c9clair") / "e.json", good);   // "é" sorts after every ASCII letter
    std::string inner = good;
    // Replaces the three characters of the name's value. The search cannot stop at the key,
    // because "name" has no quote after its n.
    write_text(p / "zeta" / "file name.json", inner.replace(inner.find("\"n\""), 3, "\"inner\""));
    write_text(p / "bad.json", "{ not json");
    // The text before the format's value is 11 characters long and the value takes 10, so the rest
    // continues at 21.
    write_text(p / "other.json", good.substr(0, 11) + "other" + good.substr(21));
    // The extension is compared with its case, so this file is not taken for a preset.
    write_text(p / "x.JSON", good);
    write_text(p / "notes.txt", good);
    write_text(p / ".hidden" / "h.json", good);
    // Too deep: presets are looked for directly in the folder and in its immediate subfolders.
    write_text(p / "zeta" / "deeper" / "d.json", good);
    // The name a temporary file would have; it must not appear in the list even though its
    // contents are valid.
    write_text(p / "zeta" / ".q.json.tmp", good);
    fs::create_directories(p / "empty");
    fs::create_directories(p / "folder.json");  // a folder, not a preset
    auto other = parse_preset(read_text(p / "other.json"));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "this is not a QOR preset");

    std::vector<PresetEntry> list = list_presets(p);
    std::vector<std::string> seen;
    // Category and display name come from the folder and file name. The texts inside all say
    // category "c", which must not show up here.
    for (const PresetEntry& e : list) seen.push_back(e.category + "/" + e.display_name);
    const std::vector<std::string> expected = {"Init/Init", "a/b", "B/A", "User/Ab", "User/abc", "User/top",
                                               "zeta/file name", "\u00c9clair/e"};
    EXPECT_EQ(seen, expected);
    // The factory preset is not the user's and has no file, which is also why its path is empty.
    EXPECT_FALSE(list[0].user);
    EXPECT_FALSE(list[0].path);
    for (size_t i = 1; i < list.size(); ++i) {
        EXPECT_TRUE(list[i].user);
        ASSERT_TRUE(list[i].path);
        EXPECT_TRUE(fs::is_regular_file(*list[i].path));
    }
    EXPECT_EQ(list[6].preset.name, "inner");  // the display name is the file's

    // A missing folder, or a plain file in its place, is no error: the list then holds just the
    // factory preset.
    EXPECT_EQ(list_presets(p / "missing").size(), 1u);
    write_text(dir.root / "a-file", "x");
    EXPECT_EQ(list_presets(dir.root / "a-file").size(), 1u);
}

TEST(PresetList, OversizedAndDeeplyNestedFilesAreSkipped) {
    TempFolder dir;
    const auto& p = dir.presets;
    // Trailing spaces are legal white space in JSON, so the text stays valid and the size alone
    // decides. The text must not be longer than the size asked for, as the difference is unsigned.
    auto padded = [](std::string text, size_t size) { return text + std::string(size - text.size(), ' '); };
    auto nested = [](int levels) { return R"(,"extra":)" + std::string(levels, '[') + std::string(levels, ']'); };
    struct Case {
        const char* file;
        std::string text;
        std::string error;  // empty: listed
    } cases[] = {
        {"whole MiB.json", padded(preset_text("{}"), kMaxPresetFileBytes), ""},
        {"a byte more.json", padded(preset_text("{}"), kMaxPresetFileBytes + 1), "the file is larger than 1 MiB"},
        {"ten MiB.json", std::string(10 << 20, '['), "the file is larger than 1 MiB"},
        {"64 levels.json", preset_text("{}", nested(63)), ""},  // the object itself is the first level
        {"65 levels.json", preset_text("{}", nested(64)), "damaged preset: nesting deeper than 64 levels"},
        {"deep params.json", preset_text(R"({"thresh":)" + std::string(70, '[') + std::string(70, ']') + "}"),
         "damaged preset: nesting deeper than 64 levels"},
    };
    std::set<std::string> expected = {"Init/Init"};
    for (const Case& c : cases) {
        write_text(p / c.file, c.text);
        // The size is judged before the contents: the ten MiB of brackets are reported as too
        // large, not as too deeply nested.
        auto preset = read_preset_file(p / c.file);
        if (c.error.empty()) {
            EXPECT_TRUE(preset) << c.file << ": " << preset.error();
            // The display name is the file name without its extension, and files at the top level
            // belong to "User".
            expected.insert("User/" + text_of(path_of(c.file).stem()));
        } else {
            ASSERT_FALSE(preset) << c.file;
            EXPECT_EQ(preset.error(), c.error) << c.file;
        }
    }
    std::set<std::string> seen;
    for (const PresetEntry& e : list_presets(p)) seen.insert(e.category + "/" + e.display_name);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(read_preset_file(p / "missing.json").error(), "the file cannot be read");
    EXPECT_EQ(read_preset_file(p).error(), "the file cannot be read");  // a folder
}

TEST(PresetList, FactoryPresetHoldsEveryDefault) {
    // No such folder exists, so the list holds the factory preset alone. The entry is copied
    // because the list is gone after this statement.
    const PresetEntry init = list_presets("/nonexistent/qor")[0];
    EXPECT_EQ(init.display_name, "Init");
    EXPECT_EQ(init.category, "Init");
    EXPECT_EQ(init.preset.name, "Init");
    EXPECT_EQ(init.preset.category, "Init");
    EXPECT_EQ(init.preset.note, "Factory setting.");
    EXPECT_EQ(init.preset.plugin, kPluginId);
    Instance fresh;
    // Compared with an untouched instance, so a changed default cannot leave the factory preset
    // behind.
    EXPECT_EQ(init.preset.params, current_params(fresh.shell));
    EXPECT_EQ(init.preset.params["caps"], parse_json(R"({"string":"fe56001"})"));
    EXPECT_EQ(init.preset.params.size(), size_t(kParamCount));
}

TEST(PresetFile, NamesOfManyByteCharactersAreCutToFitTheSystemLimit) {
    TempFolder dir;
    const std::string smile = "\U0001F600", euro = "\u20ac";  // four and three bytes
    auto times = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    // Two limits apply, 64 characters and a number of bytes: 250 for a file name and 255 for a
    // folder. Four-byte characters stop at 62 in a file name (248 bytes) and at 63 in a folder
    // (252), while 64 three-byte ones take 192 bytes and stay whole. "abc" with 62 of the
    // four-byte ones makes 251, so one more has to go.
    struct Case {
        std::string name, category;
        std::string file, folder;  // as saved
    } cases[] = {
        // 256 bytes: whole characters up to 250 bytes, so that ".json" fits in 255.
        {times(smile, 64), "", times(smile, 62) + ".json", "User"},
        {times(smile, 64), times(smile, 64), times(smile, 62) + ".json", times(smile, 63)},
        {"ab" + times(smile, 62), "", "ab" + times(smile, 62) + ".json", "User"},  // 250 bytes fit
        {"abc" + times(smile, 62), "", "abc" + times(smile, 61) + ".json", "User"},
        {times(euro, 64), "", times(euro, 64) + ".json", "User"},
        {times(smile, 62) + " " + smile, "", times(smile, 62) + ".json", "User"},  // no space left at the end
        {"ab" + times(smile, 61) + "\u3000" + smile, "", "ab" + times(smile, 61) + ".json", "User"},
    };
    for (const Case& c : cases) {
        auto path = save_preset(dir.presets, c.name, c.category, current_params(Instance().shell));
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(text_of(path->filename()), c.file);
        EXPECT_EQ(text_of(path->parent_path().filename()), c.folder);
        auto preset = parse_preset(read_text(*path));
        ASSERT_TRUE(preset);
        // The name inside the file is shortened together with the file name, so the two stay
        // equal.
        EXPECT_EQ(preset->name + ".json", c.file);
        EXPECT_EQ(preset->category, c.folder);
    }
    // A save whose temporary name is taken still finds one that fits.
    const std::string name = times(smile, 64);
    // The file name already takes 253 of 255 bytes, so a temporary name has room for only two more
    // unless it is shortened as well.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(save_preset(dir.presets, name, "", current_params(Instance().shell)));
    std::vector<PresetEntry> list = list_presets(dir.presets);
    std::set<std::string> names;
    for (const PresetEntry& e : list) names.insert(e.category + "/" + e.display_name);
    EXPECT_TRUE(names.count("User/" + times(smile, 62)));
    EXPECT_TRUE(names.count(times(smile, 63) + "/" + times(smile, 62)));
}

// The messages also fix the order of the checks: damaged JSON, missing fields and wrong types
// first, then the format, then the plug-in, and the version last. A file with version 2 from
// another plug-in is therefore reported as belonging to that plug-in.
TEST(PresetParse, ChecksAndMessages) {
    const std::string id = kPluginId;
    // Left without its closing brace, so that each case can add members and close the object
    // itself.
    const std::string head = R"({"format":"qor-preset","format_version":1,"plugin":")" + id + R"(","name":"n")";
    struct Case {
        std::string text;
        std::string error;  // empty: parses
    } cases[] = {
        {head + R"(,"category":"c","note":"x","params":{}})", ""},
        {head + R"(,"params":{"thresh":{"f32":-20}}})", ""},  // no category or note
        {" \n\t" + head + R"(,"params":{},"extra":[1,{"a":null}]})" + "\r\n ", ""},
        {head + R"(,"params":{"os":{"i32":-2147483648},"link":{"bool":true},"caps":{"string":"x"}}})", ""},
        {R"({"format":"qor-preset","format_version":0,"plugin":")" + id + R"(","name":"n","params":{}})", ""},
        {head + "}", "damaged preset: missing field `params`"},
        {R"({"format_version":1,"plugin":")" + id + R"(","name":"n","params":{}})", "damaged preset: missing field `format`"},
        {R"({"format":"qor-preset","plugin":")" + id + R"(","name":"n","params":{}})",
         "damaged preset: missing field `format_version`"},
        {R"({"format":"other","format_version":1,"plugin":")" + id + R"(","name":"n","params":{}})",
         "this is not a QOR preset"},
        {R"({"format":"other","format_version":1,"plugin":")" + id + R"(","params":{}})",
         "damaged preset: missing field `name`"},  // type errors come first
        {R"({"format":"qor-preset","format_version":1,"plugin":"com.example.other","name":"n","params":{}})",
         "this preset belongs to another plugin (com.example.other)"},
        {R"({"format":"qor-preset","format_version":2,"plugin":"com.example.other","name":"n","params":{}})",
         "this preset belongs to another plugin (com.example.other)"},
        {R"({"format":"qor-preset","format_version":2,"plugin":")" + id + R"(","name":"n","params":{}})",
         "this preset is from a newer version of the plugin"},
        {head + R"(,"name":"m","params":{}})", "damaged preset: duplicate field `name`"},
        {head + R"(,"params":{"thresh":{"f32":1},"thresh":{"f32":2}}})", "damaged preset: duplicate field `thresh`"},
        {head + R"(,"params":{"thresh":{"f32":1,"f32":2}}})", "damaged preset: duplicate field `f32`"},
        {head + R"(,"params":{},"x":{"a":1,"a":1}})", "damaged preset: duplicate field `a`"},
        {"[1]", "damaged preset: expected a JSON object"},
        {R"({"format":"qor-preset","format_version":-1,"plugin":")" + id + R"(","name":"n","params":{}})",
         "damaged preset: invalid type for `format_version`: expected an unsigned 32-bit integer"},
        {R"({"format":"qor-preset","format_version":1.0,"plugin":")" + id + R"(","name":"n","params":{}})",
         "damaged preset: invalid type for `format_version`: expected an unsigned 32-bit integer"},
        {R"({"format":"qor-preset","format_version":4294967296,"plugin":")" + id + R"(","name":"n","params":{}})",
         "damaged preset: invalid type for `format_version`: expected an unsigned 32-bit integer"},
        {head + R"(,"category":null,"params":{}})", "damaged preset: invalid type for `category`: expected a string"},
        {head + R"(,"params":[]})", "damaged preset: invalid type for `params`: expected an object"},
        {head + R"(,"params":{"thresh":-20}})",
         "damaged preset: invalid stored value for `thresh`: expected an object with one member"},
        {head + R"(,"params":{"thresh":{"f32":1,"i32":1}}})",
         "damaged preset: invalid stored value for `thresh`: expected an object with one member"},
        {head + R"(,"params":{"thresh":{"f64":1}}})",
         "damaged preset: invalid stored value for `thresh`: unknown type `f64`, expected `f32`, `i32`, `bool` or `string`"},
        {head + R"(,"params":{"os":{"i32":1.5}}})", "damaged preset: invalid stored value for `os`: `i32` needs a 32-bit integer"},
        {head + R"(,"params":{"os":{"i32":2147483648}}})",
         "damaged preset: invalid stored value for `os`: `i32` needs a 32-bit integer"},
        {head + R"(,"params":{"thresh":{"f32":"1"}}})", "damaged preset: invalid stored value for `thresh`: `f32` needs a number"},
        {head + R"(,"params":{"link":{"bool":1}}})", "damaged preset: invalid stored value for `link`: `bool` needs true or false"},
        {head + R"(,"params":{"caps":{"string":5}}})", "damaged preset: invalid stored value for `caps`: `string` needs a text"},
    };
    // Cases without an error also mark the accepted limits: version 0, -2147483648 for "i32",
    // unknown members and white space around the object.
    for (const Case& c : cases) {
        auto preset = parse_preset(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(preset) << c.text << "\n" << preset.error();
        } else {
            // Fatal, since error() may be read only when there is no preset.
            ASSERT_FALSE(preset) << c.text;
            EXPECT_EQ(preset.error(), c.error) << c.text;
        }
    }
    // Refers to the second case by position, the one without category and note; moving the rows
    // would change what is checked here.
    auto minimal = parse_preset(cases[1].text);
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->category, "");
    EXPECT_EQ(minimal->note, "");
    EXPECT_EQ(minimal->format_version, 1u);

    // The reader's own descriptions for what is not JSON at all.
    for (std::string text : {std::string("{ not json"), std::string(""), head + R"(,"params":{}} trailing)",
                             head + R"(,"params":{"thresh":{"f32":1e39}}})", std::string("{\"name\":\"\xff\"}"),
                             std::string(R"({"a":1,})")}) {
        // These fail in the JSON reader: unfinished or empty text, text after the end, a number
        // beyond the largest float, a byte that is not UTF-8 and a comma before the brace.
        auto preset = parse_preset(text);
        ASSERT_FALSE(preset) << text;
        // Searching backwards from position 0 can match only at the start, so this tests the
        // prefix. The wording after it is left open and just has to be there.
        EXPECT_EQ(preset.error().rfind("damaged preset: ", 0), 0u) << preset.error();
        EXPECT_GT(preset.error().size(), std::string("damaged preset: ").size());
    }
}

// A parameter missing from the file goes to its factory value, while "os", "ext" and "power" keep
// the instance's setting whatever the file says. A value that is present but unusable changes
// nothing: the text "-20" leaves "thresh" at -5 and does not reset it to -30.
TEST(PresetApply, FollowsTheFactoryPresetAndKeepsTheSwitches) {
    struct Case {
        const char* what;
        const char* params;
        // Lists the parameters that matter to the case; others are not checked.
        std::vector<std::pair<uint32_t, double>> expected;  // plain values after applying
    } cases[] = {
        {"only thresh", R"({"thresh":{"f32":-20.0}})",
         {{kThresh, -20}, {kInput, 6}, {kCaps, 5}, {kStep, 20}, {kLink, 1}, {kOs, 2}, {kExt, 1}, {kPower, 0}}},
        {"switches in the file are ignored", R"({"os":{"i32":0},"ext":{"bool":false},"power":{"bool":true}})",
         {{kOs, 2}, {kExt, 1}, {kPower, 0}, {kInput, 6}}},
        {"stored ids are case-sensitive", R"({"caps":{"string":"FE56001"}})", {{kCaps, 2}}},
        {"a stored id", R"({"caps":{"string":"mm2"},"feed":{"string":"v5"},"weight":{"string":"weighted"}})",
         {{kCaps, 9}, {kFeed, 0}, {kWeight, 1}}},
        {"a string for a number is ignored", R"({"thresh":{"string":"-20"}})", {{kThresh, -5}, {kInput, 6}}},
        {"numbers of either kind", R"({"input":{"i32":3},"caps":{"f32":7.0},"link":{"f32":0.0}})",
         {{kInput, 3}, {kCaps, 7}, {kLink, 0}}},
        {"clamped into the range", R"({"thresh":{"f32":100.0},"micgain":{"f32":-3e38}})", {{kThresh, 0}, {kMicGain, 0}}},
        {"unknown ids are ignored", R"({"Thresh":{"f32":-1.0},"editor-state":{"string":"x"}})", {{kThresh, -30}}},
    };
    for (const Case& c : cases) {
        Instance in;
        // The starting values differ from the defaults, so that kept, reset and loaded values can
        // be told apart. For "thresh" -5 means kept and -30 means reset.
        set_plain_value(in.param(kThresh), -5);
        set_plain_value(in.param(kInput), 1);
        set_plain_value(in.param(kCaps), 2);
        set_plain_value(in.param(kOs), 2);
        set_plain_value(in.param(kExt), 1);
        set_plain_value(in.param(kPower), 0);
        // The editor size is not part of a preset, so this smaller size has to survive each case.
        set_editor_size(editor_state_of(in.plugin), {1043, 324});
        apply_preset(in.shell, entry_with(c.params));
        for (auto [index, value] : c.expected)
            EXPECT_EQ(plain_value(in.param(index)), value) << c.what << ": " << in.param(index).spec->id;
        EXPECT_EQ(editor_size(editor_state_of(in.plugin)).width, 1043u) << c.what;
    }
}

TEST(PresetApply, OneGesturePerChangedParameter) {
    Instance in;
    // A fresh instance already has the factory values, so nothing changes and the host must be
    // neither sent events nor asked for a flush.
    apply_preset(in.shell, factory_preset());
    EXPECT_EQ(in.take_events().items.size(), 0u);
    EXPECT_EQ(in.host.flush_requests.load(), 0);

    // "thresh" is given its current value and so causes no gesture. "mix" and "caps" change, and
    // with three events each that makes six.
    apply_preset(in.shell, entry_with(R"({"mix":{"f32":0.5},"thresh":{"f32":-30.0},"caps":{"string":"t1"}})"));
    test::Events out = in.take_events();
    ASSERT_EQ(out.items.size(), 6u);
    const uint16_t types[] = {CLAP_EVENT_PARAM_GESTURE_BEGIN, CLAP_EVENT_PARAM_VALUE, CLAP_EVENT_PARAM_GESTURE_END};
    const uint32_t ids[] = {param_hash("mix"), param_hash("caps")};  // registration order
    // Three events in a row belong to one parameter: i % 3 picks the type and i / 3 the parameter,
    // so i = 4 is the value event of "caps".
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(out.at(i)->type, types[i % 3]);
        // The cast also serves for value events, because both CLAP structures place the parameter
        // id right after the header.
        EXPECT_EQ(reinterpret_cast<const clap_event_param_gesture_t*>(out.at(i))->param_id, ids[i / 3]);
    }
    // The host receives the plain value, here 0.5, and not the percentage shown as text.
    EXPECT_EQ(reinterpret_cast<const clap_event_param_value_t*>(out.at(1))->value, 0.5);

    apply_preset(in.shell, factory_preset());  // back to the defaults: the same two again
    EXPECT_EQ(in.take_events().items.size(), 6u);
}

TEST(PresetApply, SavedPresetRoundTripsThroughTheList) {
    TempFolder dir;
    Instance a, b;
    set_plain_value(a.param(kInput), -7.3);
    set_plain_value(a.param(kTrim), 0.123);
    set_plain_value(a.param(kFeed), 6);
    set_plain_value(a.param(kOs), 0);
    // Presets and the saved project state write their parameters in the same form.
    EXPECT_EQ(current_params(a.shell), parse_json(save_state_text(a.shell))["params"]);
    ASSERT_TRUE(save_preset(dir.presets, "round", "trip", current_params(a.shell)));
    auto list = list_presets(dir.presets);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].preset.params, current_params(a.shell));  // "os" is kept in the file
    apply_preset(b.shell, list[1]);
    for (uint32_t i = 0; i < kParamCount; ++i)
        if (i != kOs) {
            // Compared with the other instance rather than with literals, as -7.3 and 0.123 have
            // no exact float.
            EXPECT_EQ(plain_value(b.param(i)), plain_value(a.param(i))) << a.param(i).spec->id;
        }
    // The file says 0, but the receiving instance keeps its own 1, because applying leaves
    // oversampling alone.
    EXPECT_EQ(index_value(b.param(kOs)), 1);
}

TEST(PresetDelete, RemovesTheFileAndAnEmptiedFolder) {
    TempFolder dir;
    const Json values = current_params(Instance().shell);
    ASSERT_TRUE(save_preset(dir.presets, "one", "Live", values));
    ASSERT_TRUE(save_preset(dir.presets, "two", "Live", values));
    ASSERT_TRUE(save_preset(dir.presets, "keep", "Studio", values));
    // Lists the folder anew on each call and returns a copy, so an entry can outlive its file. An
    // unknown name fails the test and gives an empty entry.
    auto find = [&](std::string_view name) {
        for (const PresetEntry& e : list_presets(dir.presets))
            if (e.display_name == name) return e;
        ADD_FAILURE() << name;
        return PresetEntry{};
    };
    ASSERT_TRUE(delete_preset(find("one")));
    // The folder still holds "two", so it must stay; the second deletion empties it and takes it
    // away.
    EXPECT_TRUE(fs::is_directory(dir.presets / "Live"));
    PresetEntry two = find("two");
    ASSERT_TRUE(delete_preset(two));
    EXPECT_FALSE(fs::exists(dir.presets / "Live"));
    for (const PresetEntry& e : list_presets(dir.presets)) EXPECT_NE(e.category, "Live");
    EXPECT_TRUE(fs::exists(dir.presets / "Studio" / "keep.json"));

    auto again = delete_preset(two);  // already gone: the system's own text
    ASSERT_FALSE(again);
    EXPECT_FALSE(again.error().empty());
    EXPECT_EQ(again.error().find("preset"), std::string::npos);

    // The first entry is the factory preset, which has no file to remove.
    auto factory = delete_preset(list_presets(dir.presets)[0]);
    ASSERT_FALSE(factory);
    EXPECT_EQ(factory.error(), "a factory preset cannot be deleted");
}

// Saving and deleting under hostile names and categories touches nothing outside the folder.
TEST(PresetSafety, HostileNamesStayInsideTheFolder) {
    TempFolder dir;
    // Bait outside the preset folder. Its contents and its place are checked at the end, after all
    // the saves and deletions.
    write_text(dir.root / "outside.json", "keep");
    write_text(dir.root / "outside" / "x.json", "keep");
    const std::string absolute = (dir.root / "outside").string();
    std::string controls;
    // The control characters from 1 to 31; zero has its own entry in the table, given with its
    // length.
    for (char c = 1; c < 32; ++c) controls += c;
    const std::string hostile[] = {
        "..", ".", "../outside", "../../outside", "../outside/x", "/etc/passwd", absolute, absolute + "/x",
        "a/../../b", "..\\..\\outside", "C:\\outside", "\\\\server\\share", "~", "$HOME", "%APPDATA%", "nul",
        "con.json", "COM1.tmp", "LPT9", controls, "\n", std::string("a\0/../b", 7), std::string(10000, '.'),
        std::string(10000, '/'), std::string(5000, 'x') + "/../..", ".x.json.tmp", " . /", "\xc0\xaf\xc0\xaf..",
    };
    const Json values = current_params(Instance().shell);
    for (const std::string& name : hostile) {
        // Each text is tried as name and as category in every combination, since an escape might
        // need both parts.
        for (const std::string& category : hostile) {
            auto path = save_preset(dir.presets, name, category, values);
            if (!path) {
                // A refusal is acceptable, but for these two reasons alone: the name is empty
                // after cleaning, or the system failed to write the file.
                EXPECT_TRUE(path.error() == "the preset needs a name" ||
                            path.error().rfind("writing the file: ", 0) == 0) << path.error();
                continue;
            }
            fs::path relative = path->lexically_normal().lexically_relative(dir.presets);
            // An empty result means that no relative path exists; the check comes first because
            // the next line reads the first part.
            ASSERT_FALSE(relative.empty());
            EXPECT_NE(*relative.begin(), "..") << *path;
            // One category folder and one file, so no separator from the name or the category got
            // through.
            EXPECT_EQ(std::distance(relative.begin(), relative.end()), 2) << *path;
            EXPECT_TRUE(fs::is_regular_file(*path));
        }
    }
    EXPECT_GT(list_presets(dir.presets).size(), 10u);
    // The list is complete before the first deletion, so removing files does not disturb the loop.
    for (const PresetEntry& e : list_presets(dir.presets))
        if (e.user) {
            ASSERT_TRUE(delete_preset(e)) << *e.path;
        }
    std::set<std::string> left = tree(dir.root);
    // Deleting the last preset of a category removes its folder, so of the preset folder only the
    // folder itself remains.
    EXPECT_EQ(left, (std::set<std::string>{"outside", "outside.json", "outside/x.json", "presets"}));
    EXPECT_EQ(read_text(dir.root / "outside.json"), "keep");
    EXPECT_EQ(read_text(dir.root / "outside" / "x.json"), "keep");
}

TEST(PresetSafety, LinksPlantedAtTheFileNamesAreNotFollowed) {
    TempFolder dir;
    write_text(dir.root / "target.txt", "keep");
    fs::create_directories(dir.presets / "User");
    if (!can_make_links(dir.root)) GTEST_SKIP() << "this system makes no symbolic links";
    // Three traps: a link where the temporary file of "x" would go, one where "y" itself goes, and
    // one at a temporary name that points to nothing.
    fs::create_symlink(dir.root / "target.txt", dir.presets / "User" / ".x.json.tmp");
    fs::create_symlink(dir.root / "target.txt", dir.presets / "User" / "y.json");
    fs::create_symlink(dir.root / "missing.txt", dir.presets / "User" / ".z.json.tmp");  // dangling

    const Json values = current_params(Instance().shell);
    for (const char* name : {"x", "y", "z"}) {
        auto path = save_preset(dir.presets, name, "", values);
        ASSERT_TRUE(path) << path.error();
        // For "y" the new file has to take the link's place instead of being written through it.
        EXPECT_FALSE(fs::is_symlink(*path));
        EXPECT_TRUE(parse_preset(read_text(*path))) << name;
    }
    EXPECT_EQ(read_text(dir.root / "target.txt"), "keep");
    // Opening a dangling link for writing would create its target, so this file would give away
    // that the link was followed.
    EXPECT_FALSE(fs::exists(dir.root / "missing.txt"));
    EXPECT_TRUE(fs::is_symlink(dir.presets / "User" / ".x.json.tmp"));  // left alone
    // Only the three presets and the two planted links remain: no temporary file is left over.
    EXPECT_EQ(tree(dir.presets / "User"), (std::set<std::string>{".x.json.tmp", ".z.json.tmp", "x.json", "y.json", "z.json"}));
}

TEST(PresetSafety, ALinkedCategoryFolderIsNeitherFollowedNorListed) {
    TempFolder dir;
    // A valid preset, so that the list would show it if the linked folder were read.
    write_text(dir.root / "outside" / "kept.json", preset_text("{}"));
    fs::create_directories(dir.presets);
    if (!can_make_links(dir.root)) GTEST_SKIP() << "this system makes no symbolic links";
    fs::create_directory_symlink(dir.root / "outside", dir.presets / "Live");
    fs::create_directory_symlink(dir.root / "missing", dir.presets / "Dangling");

    const Json values = current_params(Instance().shell);
    for (const char* category : {"Live", "Dangling"}) {
        auto saved = save_preset(dir.presets, "x", category, values);
        ASSERT_FALSE(saved) << category;
        // Both links give the same message, whether or not the target exists; the folder is named
        // by its category and not by the full path.
        EXPECT_EQ(saved.error(), std::string("preset folder: ") + category + " is a symbolic link, not a folder");
    }
    EXPECT_EQ(tree(dir.root / "outside"), std::set<std::string>{"kept.json"});
    EXPECT_FALSE(fs::exists(dir.root / "missing"));
    EXPECT_EQ(list_presets(dir.presets).size(), 1u);  // nothing from behind the link
}

// Takes the place of the final rename in save_preset, so that the save fails after the new
// contents have been written to the temporary file.
std::expected<void, std::string> failing_rename(const fs::path&, const fs::path&) {
    return std::unexpected(std::string("Input/output error"));
}

TEST(PresetSafety, AFailedSaveLeavesTheExistingPresetAlone) {
    TempFolder dir;
    Instance in;
    auto first = save_preset(dir.presets, "x", "Live", current_params(in.shell));
    ASSERT_TRUE(first);
    const std::string before = read_text(*first);

    // Changes the contents, so that an overwritten file could not pass the comparison with the old
    // text.
    set_plain_value(in.param(kThresh), -1);
    auto failed = save_preset(dir.presets, "x", "Live", current_params(in.shell), failing_rename);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "writing the file: Input/output error");
    EXPECT_EQ(read_text(*first), before);
    EXPECT_EQ(tree(dir.presets / "Live"), std::set<std::string>{"x.json"});  // the temporary file is gone

    // A category folder made for a save that failed goes again; one that was there stays.
    fs::create_directories(dir.presets / "Empty");
    // "New" does not exist before the save, while "Empty" does; after the same failure the first
    // must be gone and the second still there.
    for (const char* category : {"New", "Empty"}) {
        auto into = save_preset(dir.presets, "y", category, current_params(in.shell), failing_rename);
        ASSERT_FALSE(into) << category;
        EXPECT_EQ(into.error(), "writing the file: Input/output error");
    }
    EXPECT_FALSE(fs::exists(dir.presets / "New"));
    EXPECT_TRUE(fs::is_directory(dir.presets / "Empty"));
    EXPECT_TRUE(fs::is_empty(dir.presets / "Empty"));
    fs::remove(dir.presets / "Empty");

    // A real failing rename (a folder has the name) and a folder that cannot be made.
    fs::create_directories(dir.presets / "Live" / "dir.json" / "inside");
    // A file cannot be renamed onto a folder, so here the system's own rename fails. The tree
    // below shows that the folder keeps its contents and no temporary file stays.
    auto onto_folder = save_preset(dir.presets, "dir", "Live", current_params(in.shell));
    ASSERT_FALSE(onto_folder);
    EXPECT_EQ(onto_folder.error().rfind("writing the file: ", 0), 0u) << onto_folder.error();
    EXPECT_EQ(tree(dir.presets / "Live"), (std::set<std::string>{"x.json", "dir.json", "dir.json/inside"}));

    write_text(dir.presets / "Blocked", "a file where the category folder would go");
    auto blocked = save_preset(dir.presets, "x", "Blocked", current_params(in.shell));
    ASSERT_FALSE(blocked);
    // Only the prefix is compared: it tells that the category folder failed, not the writing of
    // the file.
    EXPECT_EQ(blocked.error().rfind("preset folder: ", 0), 0u) << blocked.error();
}

TEST(PresetSafety, TwoInstancesSavingOneNameLeaveOneWholeFile) {
    TempFolder dir;
    Instance a, b;
    set_plain_value(a.param(kThresh), -1);
    set_plain_value(b.param(kThresh), -2);
    // A long note makes each write long enough to overlap.
    Json values_a = current_params(a.shell), values_b = current_params(b.shell);
    // "padding" is no parameter of the plug-in, but parsing accepts unknown ids as long as the
    // value has the stored form.
    values_a["padding"] = Json::object({{"string", std::string(200000, 'a')}});
    values_b["padding"] = Json::object({{"string", std::string(200000, 'b')}});
    // Failures are counted in an atomic and judged after the threads have ended, so the threads
    // themselves make no assertions.
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    auto saver = [&](const Json& values) {
        while (!go) std::this_thread::yield();
        // Repeated so that the two threads meet at many different points of a save.
        for (int i = 0; i < 40; ++i)
            if (!save_preset(dir.presets, "same", "Live", values)) ++failures;
    };
    // std::thread copies its arguments, so std::cref passes the large values by reference; they
    // outlive the threads, which are joined below.
    std::thread ta(saver, std::cref(values_a)), tb(saver, std::cref(values_b));
    // Releases both threads together, so that neither finishes before the other has started.
    go = true;
    ta.join();
    tb.join();
    EXPECT_EQ(failures.load(), 0);
    auto preset = parse_preset(read_text(dir.presets / "Live" / "same.json"));
    ASSERT_TRUE(preset) << preset.error();
    // All of one save: its own threshold with its own padding.
    const Json& params = preset->params;
    // Either save may come last. What must not happen is a mix, such as the threshold -1 next to
    // the padding of the other instance.
    EXPECT_TRUE((params["thresh"] == values_a["thresh"] && params["padding"] == values_a["padding"]) ||
                (params["thresh"] == values_b["thresh"] && params["padding"] == values_b["padding"]));
    // Each of the 80 saves has to clear away or rename its temporary file.
    EXPECT_EQ(tree(dir.presets / "Live"), std::set<std::string>{"same.json"});
}

}  // namespace
}  // namespace qor::zelmor
