// The response of a detector to a particle of a given speed, for tallies
// that add up an expected count per crossing instead of binning speeds.
//
// For elastic scattering on a nucleus n the rate per unit density of
// particles of speed v (km/s) is
//   R_n(v) = scale_n / v * G_n(min(kinematic_n v^2, E_top,n))
// where kinematic_n v^2 is the largest recoil energy a particle of speed v
// can give (keV; kinematic_n = 2 mu_n^2 / m_n in keV / (km/s)^2), and G_n
// the integral of the recoil spectrum's energy dependence (the form factor
// squared) from the threshold E_0,n = energies.front() to E: a table on
// increasing recoil energies, interpolated linearly in energy, with
// G_n(E_0,n) = 0 and E_top,n = energies.back() (the top of the window). The
// end point is exact in v; only G is interpolated. R_n(v) = 0 where the end
// point lies below the threshold. The response is the sum over nuclei; the
// caller chooses the units of scale (the tally adds w R(v) as given).
#ifndef VELUNITH_TALLYRESPONSE_HPP
#define VELUNITH_TALLYRESPONSE_HPP

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace velunith {

// Most energies of one nucleus's table.
constexpr std::size_t kResponseMaxPoints = std::size_t(1) << 16;
// Most nuclei of one response.
constexpr std::size_t kResponseMaxNuclei = 64;

template <typename Value>
struct TallyResponseNucleus {
  Value scale = 0;                // > 0, the caller's units times km/s per keV
  Value kinematic = 0;            // > 0, keV / (km/s)^2
  std::vector<Value> energies;    // keV, >= 0, strictly increasing, at least 2
  std::vector<Value> cumulative;  // G at those energies: 0 first, non-decreasing
};

template <typename Value>
struct TallyResponse {
  std::vector<TallyResponseNucleus<Value>> nuclei;  // empty: no response tallied

  bool empty() const { return nuclei.empty(); }

  // R(v) at the speed v (km/s, >= 0); 0 at v = 0.
  Value operator()(Value v) const {
    if (!(v > 0)) return Value(0);
    Value out = 0;
    for (const TallyResponseNucleus<Value>& n : nuclei) {
      const Value e = std::min(n.kinematic * v * v, n.energies.back());
      if (!(e > n.energies.front())) continue;
      const auto it = std::upper_bound(n.energies.begin(), n.energies.end(), e);
      const std::size_t k = std::min(static_cast<std::size_t>(it - n.energies.begin()),
                                     n.energies.size() - 1);  // energies[k - 1] <= e
      const Value a = n.energies[k - 1], b = n.energies[k];
      const Value t = (e - a) / (b - a);
      const Value g = n.cumulative[k - 1] + t * (n.cumulative[k] - n.cumulative[k - 1]);
      out += n.scale * g / v;
    }
    return out;
  }
};

// Checks a response. Throws std::invalid_argument ("tally: response ...")
// for too many nuclei, a scale or kinematic factor that is not finite and
// > 0, energy tables of fewer than 2 or more than kResponseMaxPoints points,
// energies that are not finite, negative or not strictly increasing, and
// cumulative tables of another length, not finite, not starting at 0 or
// decreasing.
template <typename Value>
void tally_response_validate(const TallyResponse<Value>& r) {
  auto require = [](bool ok, const std::string& what) {
    if (!ok) throw std::invalid_argument("tally: response " + what);
  };
  require(r.nuclei.size() <= kResponseMaxNuclei,
          "has more than " + std::to_string(kResponseMaxNuclei) + " nuclei");
  for (std::size_t i = 0; i < r.nuclei.size(); ++i) {
    const TallyResponseNucleus<Value>& n = r.nuclei[i];
    const std::string who = "nucleus " + std::to_string(i) + ": ";
    require(std::isfinite(n.scale) && n.scale > 0, who + "scale must be finite and > 0");
    require(std::isfinite(n.kinematic) && n.kinematic > 0,
            who + "kinematic factor must be finite and > 0");
    require(n.energies.size() >= 2 && n.energies.size() <= kResponseMaxPoints,
            who + "needs 2 to " + std::to_string(kResponseMaxPoints) + " energies");
    require(n.cumulative.size() == n.energies.size(),
            who + "needs as many cumulative values as energies");
    require(n.cumulative.front() == 0, who + "cumulative values must start at 0");
    for (std::size_t k = 0; k < n.energies.size(); ++k) {
      require(std::isfinite(n.energies[k]) && n.energies[k] >= 0,
              who + "energies must be finite and >= 0");
      require(std::isfinite(n.cumulative[k]), who + "cumulative values must be finite");
      if (k > 0) {
        require(n.energies[k] > n.energies[k - 1], who + "energies must be strictly increasing");
        require(n.cumulative[k] >= n.cumulative[k - 1],
                who + "cumulative values must not decrease");
      }
    }
  }
}

}  // namespace velunith

#endif  // VELUNITH_TALLYRESPONSE_HPP
