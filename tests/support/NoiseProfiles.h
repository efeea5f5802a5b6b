// Published sensor noise profiles (../shared/data/noise-profiles.tsv) for synthetic noisy raw files.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// Noise variance of a normalised raw value x is a * x + b, per colour R, G, B.
struct NoiseProfile {
  double a[3] = {};  // signal-dependent (Poisson) part, R G B
  double b[3] = {};  // constant (Gaussian) part
};

// Reads the rows of `model` by ISO speed, finding model, iso and the six coefficient columns by the names in
// the file's header line. False when the file, a column or every row of the model is missing.
bool LoadNoiseProfiles(const std::string& path, const std::string& model,
                       std::map<uint32_t, NoiseProfile>* profiles);
