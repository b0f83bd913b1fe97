// Stored results of the circuit decks in tests/dsp/spice, as ngspice printed them: an
// optional "case ..." line starting each case, then one "<vector> = <value>" line per value
// (node voltages "v(<node>)", or magnitude "vm(<node>)" and phase "vp(<node>)").
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qor::dsp::testing {

struct SpiceCase {
    std::vector<double> label;  // the numbers after "case", empty without a case line
    std::vector<double> volts;  // the values in file order
};

// The cases of tests/dsp/spice/<name>; none when the file is missing.
inline std::vector<SpiceCase> read_spice_result(const std::string& name) {
    std::vector<SpiceCase> cases;
    std::ifstream file(std::string(QOR_SPICE_DIR) + "/" + name);
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first == "case") {
            cases.emplace_back();
            for (double value; words >> value;) cases.back().label.push_back(value);
        } else if (first.size() > 1 && first[0] == 'v' && first.find('(') != std::string::npos) {
            std::string equals;
            double value = 0.0;
            if (!(words >> equals >> value) || equals != "=") continue;
            if (cases.empty()) cases.emplace_back();
            cases.back().volts.push_back(value);
        }
    }
    return cases;
}

}  // namespace qor::dsp::testing
