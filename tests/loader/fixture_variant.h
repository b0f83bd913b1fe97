// What a fixture build of the plug-in reports through get_factory(kFixtureFactoryId): the
// level it stands for and the calls it received.
#pragma once

namespace qor::test {

inline constexpr const char* kFixtureFactoryId = "qor.test.fixture-variant";
// A plug-in path for which the fixture's init refuses.
inline constexpr const char* kRefusedPath = "/refused";

struct FixtureVariant {
    int level = 0;
    int inits = 0;
    int deinits = 0;
    const char* last_path = nullptr;  // the last init's argument
};

}  // namespace qor::test
