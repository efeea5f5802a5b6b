/*
 * Reads a tab-separated table whose first line names its columns, and finds the model, iso and six
 * coefficient columns by those names, so column order in the file does not matter. Each later row
 * whose model field equals `model` exactly becomes one NoiseProfile, with a_r, a_g, a_b filling
 * `a` and b_r, b_g, b_b filling `b`. The profile is stored in the caller's map under its ISO
 * speed. Coefficients are parsed with strtod, so a field that does not parse becomes 0.
 */
#include "support/NoiseProfiles.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

bool LoadNoiseProfiles(const std::string& path, const std::string& model,
                       std::map<uint32_t, NoiseProfile>* profiles) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  if (!std::getline(in, line)) return false;
  auto split = [](const std::string& text) {
    std::vector<std::string> fields;
    std::stringstream ss(text);
    std::string field;
    while (std::getline(ss, field, '\t')) fields.push_back(field);
    return fields;
  };
  const std::vector<std::string> header = split(line);
  auto column = [&](const char* name) {
    const auto it = std::find(header.begin(), header.end(), name);
    return it == header.end() ? -1 : static_cast<int>(it - header.begin());
  };
  const int modelColumn = column("model"), isoColumn = column("iso");
  const char* const names[6] = {"a_r", "a_g", "a_b", "b_r", "b_g", "b_b"};
  int coefficientColumns[6];
  for (int i = 0; i < 6; ++i) coefficientColumns[i] = column(names[i]);
  if (modelColumn < 0 || isoColumn < 0 || *std::min_element(coefficientColumns, coefficientColumns + 6) < 0)
    return false;
  while (std::getline(in, line)) {
    const std::vector<std::string> fields = split(line);
    if (static_cast<int>(fields.size()) < static_cast<int>(header.size()) - 1) continue;
    if (fields[static_cast<size_t>(modelColumn)] != model) continue;
    NoiseProfile p;
    for (int i = 0; i < 6; ++i) {
      const double v = std::strtod(fields[static_cast<size_t>(coefficientColumns[i])].c_str(), nullptr);
      (i < 3 ? p.a[i] : p.b[i - 3]) = v;
    }
    (*profiles)[static_cast<uint32_t>(std::strtoul(fields[static_cast<size_t>(isoColumn)].c_str(), nullptr, 10))] = p;
  }
  // The map is not cleared first, so entries the caller already held also count towards a true
  // result.
  return !profiles->empty();
}
