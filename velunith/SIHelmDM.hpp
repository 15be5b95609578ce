// Spin-independent dark matter with a nuclear form factor: the flat recoil
// spectrum of SIDM multiplied by F^2(q^2), q^2 = 2 mN Tr (GeV^2).
//
// Per nucleus the model keeps two linear GSL tables of the cumulative
// integral I(q^2) = int_0^{q^2} F^2 dq'^2 (GeV^2), both linear in ln q^2 and
// ln I: the forward table ln q^2 -> ln I gives total cross-sections, the
// inverse table ln I -> ln q^2 turns a uniform number into a recoil energy.
// The tables are built only on request (initCrossSectionCDF).
//
// GSL never reaches its default error handler (which aborts) from here:
// calls that may report through the handler run with the handler switched
// off for their duration and the caller's handler restored afterwards; table
// look-ups are range-checked before the GSL call. Failures become
// std::runtime_error carrying GSL's reason.
#ifndef VELUNITH_SIHELMDM_HPP
#define VELUNITH_SIHELMDM_HPP

#include <array>
#include <climits>
#include <cmath>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_integration.h>
#include <gsl/gsl_spline.h>

#include "Base.hpp"
#include "Const.hpp"
#include "FormFactor.hpp"
#include "SIDM.hpp"
#include "Utils.hpp"
#include "detail/interruption.hpp"

namespace velunith {

#ifndef SWIG
namespace detail {

// Switches GSL's process-wide error handler off for the lifetime of the
// object and restores the handler that was installed before (also when an
// exception leaves the scope). GSL then reports failures only through return
// codes. Not thread-safe with respect to other code that changes the GSL
// handler at the same time.
class GslHandlerOff {
 public:
  GslHandlerOff() : previous_(gsl_set_error_handler_off()) {}
  ~GslHandlerOff() { gsl_set_error_handler(previous_); }
  GslHandlerOff(const GslHandlerOff&) = delete;
  GslHandlerOff& operator=(const GslHandlerOff&) = delete;

 private:
  gsl_error_handler_t* previous_;
};

struct GslSplineDeleter {
  void operator()(gsl_spline* s) const { gsl_spline_free(s); }
};
struct GslWorkspaceDeleter {
  void operator()(gsl_integration_workspace* w) const { gsl_integration_workspace_free(w); }
};
using GslSplinePtr = std::unique_ptr<gsl_spline, GslSplineDeleter>;
using GslWorkspacePtr = std::unique_ptr<gsl_integration_workspace, GslWorkspaceDeleter>;

// The two tables of one nucleus (see the file's comment). Immutable once
// built: a model and its clones share them, and a look-up only reads them.
struct HelmTables {
  GslSplinePtr cdf;      // ln q^2 -> ln I
  GslSplinePtr cdf_inv;  // ln I -> ln q^2
};

// A cache of one object: a copy (or an assignment) starts with an empty
// value T() instead of the other's, so that copying an object never reads
// what the other's cache is doing; a move empties both (the cache of the
// object moved from no longer matches what it holds).
template <typename T>
class FreshOnCopy {
 public:
  FreshOnCopy() = default;
  FreshOnCopy(const FreshOnCopy&) {}
  FreshOnCopy(FreshOnCopy&& other) { other.value = T(); }
  FreshOnCopy& operator=(const FreshOnCopy&) {
    value = T();
    return *this;
  }
  FreshOnCopy& operator=(FreshOnCopy&& other) {
    value = T();
    other.value = T();
    return *this;
  }
  T value{};
};

// "<what>: <GSL reason>" as a std::runtime_error.
inline std::runtime_error gsl_failure(const std::string& what, int status) {
  return std::runtime_error(what + ": " + gsl_strerror(status));
}

}  // namespace detail
#endif  // SWIG

// Particle model with the spin-independent cross-section of SIDM suppressed
// by the squared nuclear form factor: Helm for A > 6, dipole for A = 1, 4.
// Holds per-nucleus interpolation tables, shared read-only with its copies:
// a copy (clone()) costs no table, and a rebuild of a nucleus's tables in
// one object replaces them there only. Not to be used by two threads at
// once, not even through const operations (look-ups move the object's own
// accelerators); copies may be used by one thread each.
template <typename Vector3, typename Value>
class SIHelmDM : public SIDM<Vector3, Value> {
 private:
  Value Tr_min_init;  // lower recoil energy of the last build (GeV)
  Value Tr_max_init;  // upper recoil energy of the last build (GeV)
#ifndef SWIG
  std::map<std::string, std::shared_ptr<const detail::HelmTables>> tables_;  // by nucleus name

  // The tables of one name, as tables_ holds them, and this object's
  // accelerator of the forward table.
  struct TableSet {
    std::string name;
    const gsl_spline* cdf = nullptr;
    const gsl_spline* cdf_inv = nullptr;
    gsl_interp_accel acc{0, 0, 0};
    // I(2 mN Tr_min_init) of the target mN, once computed (the lower end of
    // inverseCDF's range, the same for every draw until the next build).
    bool has_cdf_min = false;
    Value cdf_min = 0;
    Value cdf_min_mN = 0;
  };
  // Direct-mapped memo of the map look-ups by name (an entry with a null cdf
  // is empty), so that the per-flight cross-sections do not search the
  // map. Emptied whenever a table is built, so an entry always holds the
  // current tables of its name; a copy starts with an empty memo.
  static constexpr std::size_t kTableSlots = 64;
  mutable detail::FreshOnCopy<std::array<TableSet, kTableSlots>> table_memo;
#endif  // SWIG

 public:
  // sigma0 = t_sigma0 (cross-section per nucleon, 1/GeV^2), m = t_m (GeV),
  // t = t_t (time, 1/GeV); no tables. Throws nothing.
  SIHelmDM(Value t_sigma0 = 1e-30 * unit::cm * unit::cm, Value t_m = 1, Value t_t = 0)
      : SIDM<Vector3, Value>(t_sigma0, t_m, t_t), Tr_min_init(0), Tr_max_init(0) {}

  // As above, and position t_r (1/GeV) and velocity t_v (units of c).
  SIHelmDM(Value t_sigma0, Value t_m, Value t_t, Vector3 t_r, Vector3 t_v)
      : SIDM<Vector3, Value>(t_sigma0, t_m, t_t, t_r, t_v), Tr_min_init(0), Tr_max_init(0) {}

#ifndef SWIG
  // An independent copy for another thread: the same particle state, mass,
  // cross-section and table range, the same (shared, immutable) tables and
  // its own accelerators. The original is only read. Throws what allocating
  // the copy throws (std::bad_alloc). Virtual, so that a copy made through
  // this class keeps a derived model.
  virtual std::unique_ptr<SIHelmDM> clone() const {
    return std::unique_ptr<SIHelmDM>(new SIHelmDM(*this));
  }

  // The model's cross-sections depend on T and are tabulated from a clone.
  std::unique_ptr<CrossSectionSampler<Value>> crossSectionSampler() const override {
    return std::unique_ptr<CrossSectionSampler<Value>>(new Sampler(clone()));
  }

  // The knots of the nucleus's forward table: every ln q^2 (q^2 in GeV^2),
  // then every ln I (I in GeV^2), each in increasing order. Throws
  // std::out_of_range "map::at" without tables for the nucleus's name.
  std::vector<double> crossSectionData(const Target& t) const override {
    const gsl_spline* s = tablesOf(t).cdf;
    std::vector<double> out(s->x, s->x + s->size);
    out.insert(out.end(), s->y, s->y + s->size);
    return out;
  }
#endif  // SWIG

  // dsigma/dTr (1/GeV^3) at recoil energy Tr (GeV): F^2(2 mN Tr) times the
  // flat SIDM spectrum, 0 outside [0, TrMax]. The form factor is evaluated
  // first, so an unsupported mass number throws std::runtime_error (the
  // form-factor message) even outside the kinematic range.
  Value differentialCrossSection(Value Tr, const Target& t) const {
    const Value F = formFactor(2 * t.m * Tr, t.A);
    return F * F * SIDM<Vector3, Value>::differentialCrossSection(Tr, t);
  }

  // F^2(q2, A) for q2 in GeV^2, where t_A points to the int mass number A:
  // the signature of a GSL integrand. Throws std::invalid_argument for a
  // null t_A and std::runtime_error (form-factor message) for an A without
  // form factor.
  static Value integrand(Value q2, void* t_A) {
    if (t_A == nullptr) throw std::invalid_argument("integrand: t_A is a null pointer");
    const Value F = formFactor(q2, *static_cast<const int*>(t_A));
    return F * F;
  }

  // Same as initCrossSectionCDF with the same arguments.
  void init_integral_of_ff2(Value Trmin, Value Trmax, const Target& t, std::size_t n) {
    initCrossSectionCDF(Trmin, Trmax, t, n);
  }

  // Builds, or rebuilds, the tables of the target's name for recoil energies
  // Trmin .. Trmax (GeV) on n geometric points in q^2 from 2 mN Trmin to
  // 2 (2 mN Trmax), and makes [Trmin, Trmax] the range checked by inverseCDF
  // for every target.
  // Throws std::invalid_argument, before any change or allocation, unless
  // Trmin and Trmax are finite with 0 < Trmin < 2 Trmax, 2 <= n <= 10^6, the
  // target's mass is finite and positive and its mass number has a form
  // factor (A > 6, A = 1 or A = 4). Throws std::runtime_error with GSL's
  // reason if an integration or the table set-up fails, and
  // detail::Interrupted ("initCrossSectionCDF: interrupted") when the
  // caller's interruption check (detail/interruption.hpp), consulted every
  // 16 points, asks to stop. A build that throws changes nothing: the old
  // tables and the old range stay in force.
  void initCrossSectionCDF(Value Trmin, Value Trmax, const Target& t, std::size_t n) {
    const std::string where = "initCrossSectionCDF: ";
    if (!std::isfinite(Trmin) || !std::isfinite(Trmax))
      throw std::invalid_argument(where + "Trmin and Trmax must be finite");
    if (!(Trmin > 0)) throw std::invalid_argument(where + "Trmin must be > 0");
    if (!(Trmin < 2 * Trmax)) throw std::invalid_argument(where + "Trmin must be < 2 * Trmax");
    if (n < 2) throw std::invalid_argument(where + "n must be >= 2");
    // At most 10^6 points: the tables are linear in ln q^2, so their
    // relative error falls as the square of the step; 10^6 points put even
    // the widest double range (ln q^2 over 1400) at steps of 1.4e-3 and
    // errors near 1e-7, and a usual range (a few decades) far below 1e-10,
    // while the build holds at least 64 bytes a point (grid, integrals, log
    // table, two splines): 64 MB and some seconds at the limit, where 10^9
    // points would need 64 GB.
    constexpr size_t max_points = 1000000;
    static_assert(max_points <= static_cast<size_t>(INT_MAX), "the grid counts in int");
    if (n > max_points) {
      std::ostringstream what;
      what.precision(3);
      what << where << "n = " << n << " exceeds the limit of " << max_points
           << " table points (the build would need at least " << static_cast<double>(n) * 64 / 1e9
           << " GB)";
      throw std::invalid_argument(what.str());
    }
    if (!std::isfinite(t.m) || !(t.m > 0))
      throw std::invalid_argument(where + "target mass must be finite and > 0");
    // A mass number without a form factor fails with the form factor's own
    // std::runtime_error, here rather than inside the integration.
    if (!hasFormFactor(t.A)) formFactor(2 * t.m * Trmin, t.A);

    const Value mN = t.m;
    const std::vector<Value> q2 =
        geomspace(2 * mN * Trmin, 2 * (2 * mN * Trmax), static_cast<int>(n));
    for (size_t i = 0; i < n; ++i) {
      if (!std::isfinite(q2[i]) || !(q2[i] > 0) || (i > 0 && !(q2[i] > q2[i - 1])))
        throw std::invalid_argument(
            where +
            "the q^2 grid is not finite and strictly increasing (range too wide, "
            "too narrow for n points, or target mass too large)");
    }

    // Cumulative integrals I[i] = int_0^{q2[i]} F^2 dq^2 (GeV^2). The mass
    // number is checked above, so the integrand cannot throw into GSL.
    const IntegrandParams params{this, &t};
    gsl_function f;
    f.function = &gslIntegrand;
    f.params = const_cast<IntegrandParams*>(&params);
    std::vector<Value> I(n);
    detail::GslHandlerOff guard;
    // The integration workspace of 1000 subintervals (each integration
    // starts it afresh).
    const detail::GslWorkspacePtr w(gsl_integration_workspace_alloc(1000));
    if (!w)
      throw detail::gsl_failure(where + "cannot allocate the integration workspace", GSL_ENOMEM);
    for (size_t i = 0; i < n; ++i) {
      if (i % 16 == 0) detail::check_interrupt("initCrossSectionCDF");
      const double lo = i == 0 ? 0.0 : static_cast<double>(q2[i - 1]);
      const double hi = static_cast<double>(q2[i]);
      double result = 0, abserr = 0;
      const int status = gsl_integration_qag(&f, lo, hi, 0, 1e-12, 1000, GSL_INTEG_GAUSS41, w.get(),
                                             &result, &abserr);
      if (status != GSL_SUCCESS || !std::isfinite(result)) {
        std::ostringstream what;
        what << where << "integration of F^2 over [" << lo << ", " << hi << "] GeV^2 for " << t.name
             << " failed";
        throw detail::gsl_failure(what.str(), status != GSL_SUCCESS ? status : GSL_EBADFUNC);
      }
      I[i] = (i == 0 ? 0 : I[i - 1]) + static_cast<Value>(result);
    }

    // Log table, kept strictly increasing in ln I: a point is kept only if
    // ln I grew since the preceding grid point; the last kept point is moved
    // to the last grid point so the table always spans the whole grid.
    std::vector<double> logx{std::log(static_cast<double>(q2[0]))};
    std::vector<double> logy{std::log(static_cast<double>(I[0]))};
    for (size_t i = 1; i < n; ++i) {
      if (std::log(I[i]) > std::log(I[i - 1])) {
        logx.push_back(std::log(static_cast<double>(q2[i])));
        logy.push_back(std::log(static_cast<double>(I[i])));
      }
    }
    logx.back() = std::log(static_cast<double>(q2[n - 1]));
    logy.back() = std::log(static_cast<double>(I[n - 1]));
    const size_t k = logx.size();
    if (k < 2)
      throw std::runtime_error(where + "the integral of F^2 for " + t.name +
                               " does not grow over the grid: fewer than two table points");
    for (size_t i = 0; i < k; ++i) {
      if (!std::isfinite(logx[i]) || !std::isfinite(logy[i]) ||
          (i > 0 && !(logx[i] > logx[i - 1] && logy[i] > logy[i - 1])))
        throw std::runtime_error(where + "the log table of " + t.name +
                                 " is not finite and strictly increasing");
    }

    // New tables first; the old ones are replaced only once both exist.
    std::shared_ptr<detail::HelmTables> fresh = std::make_shared<detail::HelmTables>();
    fresh->cdf.reset(gsl_spline_alloc(gsl_interp_linear, k));
    fresh->cdf_inv.reset(gsl_spline_alloc(gsl_interp_linear, k));
    if (!fresh->cdf || !fresh->cdf_inv)
      throw detail::gsl_failure(where + "cannot allocate the tables of " + t.name, GSL_ENOMEM);
    int status = gsl_spline_init(fresh->cdf.get(), logx.data(), logy.data(), k);
    if (status != GSL_SUCCESS)
      throw detail::gsl_failure(where + "forward table of " + t.name, status);
    status = gsl_spline_init(fresh->cdf_inv.get(), logy.data(), logx.data(), k);
    if (status != GSL_SUCCESS)
      throw detail::gsl_failure(where + "inverse table of " + t.name, status);

    // A new name is inserted, or an old one's tables replaced, in one step
    // that either happens or throws leaving the map as it was.
    const auto old = tables_.find(t.name);
    if (old == tables_.end()) {
      tables_.emplace(t.name, std::move(fresh));
    } else {
      old->second = std::move(fresh);
    }
    forgetTables();
    Tr_min_init = Trmin;
    Tr_max_init = Trmax;
  }

  // I(q2) = int_0^{q2} F^2 dq'^2 (GeV^2) from the forward table, q2 in GeV^2.
  // Throws std::out_of_range "map::at" without tables for the target's name,
  // std::runtime_error if q2 lies outside the table's grid.
  Value ff2Integral(Value q2, const Target& t) const { return std::exp(forward(std::log(q2), t)); }

  // Recoil energy Tr (GeV) at which the cumulative recoil distribution of the
  // current kinetic energy reaches xi; Tr_min_init if xi I(2 mN TrMax) lies
  // below I(2 mN Tr_min_init) (recoils below the tables are not resolved).
  // Throws std::runtime_error "The maximum recoil energy exceeds ..." if
  // TrMax > Tr_max_init, std::out_of_range "map::at" without tables for the
  // target's name, and std::runtime_error if a look-up leaves a table (for
  // example TrMax below the table of this target).
  Value inverseCDF(Value xi, const Target& t) const {
    const Value TrMax = this->maximumRecoilT(t);
    if (TrMax > Tr_max_init)
      throw std::runtime_error(
          "The maximum recoil energy exceeds the interval of interpolation at "
          "initialization. Consider increasing the boundary of interpolation (usually set "
          "to the maximal incident kinetic energy in the simulation).");
    const Value mN = t.m;
    TableSet& tables = tablesOf(t);
    // Below the table's floor F^2 = 1 (see totalCrossSection): the recoil
    // spectrum is flat on [0, TrMax].
    if (std::log(2 * mN * TrMax) < tables.cdf->interp->xmin) return xi * TrMax;
    const Value cdf = std::exp(forward(std::log(2 * mN * TrMax), tables, t));
    if (!tables.has_cdf_min || tables.cdf_min_mN != mN) {
      tables.cdf_min = std::exp(forward(std::log(2 * mN * Tr_min_init), tables, t));
      tables.cdf_min_mN = mN;
      tables.has_cdf_min = true;
    }
    const Value cdf_min = tables.cdf_min;
    if (xi * cdf < cdf_min) return Tr_min_init;
    const gsl_spline* s = tables.cdf_inv;
    double lnI = std::log(static_cast<double>(xi * cdf));
    // xi * cdf >= cdf_min >= exp(first table value): a logarithm just below
    // the table's lower end is a rounding of exp and log, not a real miss.
    if (lnI < s->interp->xmin) lnI = s->interp->xmin;
    // Random points: an accelerator would miss at nearly every draw.
    const double lnq2 = lookup(s, nullptr, lnI, "inverse", t);
    return std::exp(static_cast<Value>(lnq2)) / (2 * mN);
  }

  // A recoil energy (GeV) of the nucleus in the laboratory frame, distributed
  // as F^2(2 mN Tr) on [Tr_min_init, TrMax]; draws exactly one number from rn.
  // Throws what inverseCDF throws (after the draw).
  Value scatteringSampleTr(const Target& t, RandomNumber<Value>& rn) override {
    const Value xi = rn.uniform_xi();
    return inverseCDF(xi, t);
  }

  // Total cross-section (1/GeV^2) at the current kinetic energy:
  // sigmaEff / q2max * I(q2max), q2max = 2 mN TrMax; never above sigmaEff.
  // Below the table's floor q2_0 = 2 mN Tr_min_init (a slow particle, or one
  // at rest) the form factor is taken as 1, I(q2) = q2 I(q2_0) / q2_0, so
  // the cross-section keeps its value at the floor: F^2 = 1 - q^2 R^2 / 3 +
  // ..., and at the default floors (q2_0 near 1e-10 GeV^2, R of a few fm)
  // the neglected part is below 1e-6. Throws std::out_of_range "map::at"
  // without tables for the target's name and std::runtime_error if q2max
  // is NaN or above the table (TrMax above 2 Tr_max_init of that build).
  Value totalCrossSection(const Target& t) const override {
    const Value q2max = this->maximumRecoilT(t) * 2 * t.m;
    TableSet& tables = tablesOf(t);
    const double lo = tables.cdf->interp->xmin;
    if (q2max >= 0 && std::log(q2max) < lo)
      return std::exp(static_cast<Value>(tables.cdf->y[0] - lo)) * this->sigmaEff(t);
    return std::exp(forward(std::log(q2max), tables, t)) * this->sigmaEff(t) / q2max;
  }

#ifndef SWIG
  // The kinetic energies (GeV, increasing) at which the largest momentum
  // transfer 2 mN TrMax(T) meets a knot of the target's forward table, for
  // the particle's mass m: totalCrossSection(t) is smooth between two of
  // them and has a kink at each; below the first it is constant (the
  // table's floor, where F^2 = 1), the last bounds the energies at which it
  // can be evaluated. Throws std::out_of_range "map::at" without
  // tables for the target's name.
  std::vector<Value> crossSectionKnots(const Target& t) const {
    const gsl_spline* s = tablesOf(t).cdf;
    const Value m = this->m;
    const Value mN = t.m;
    // TrMax(T) = T (T + 2m) / (K + T): T solves T^2 + (2m - Tr) T - Tr K = 0.
    const Value K = (m + mN) * (m + mN) / (2 * mN);
    std::vector<Value> T(s->size);
    for (std::size_t i = 0; i < s->size; ++i) {
      const Value Tr = std::exp(static_cast<Value>(s->x[i])) / (2 * mN);
      const Value b = 2 * m - Tr;
      const Value root = std::sqrt(b * b + 4 * Tr * K);
      T[i] = b >= 0 ? 2 * Tr * K / (root + b) : (root - b) / 2;
    }
    return T;
  }
#endif  // SWIG

 private:
#ifndef SWIG
  // A clone that stands for the model in a table build.
  class Sampler : public CrossSectionSampler<Value> {
   public:
    explicit Sampler(std::unique_ptr<SIHelmDM> q) : q_(std::move(q)) {}
    std::vector<Value> kinks(const Target& t) const override { return q_->crossSectionKnots(t); }
    Value totalCrossSection(const Target& t, Value T) override {
      q_->T = T;
      return q_->totalCrossSection(t);
    }

   private:
    std::unique_ptr<SIHelmDM> q_;
  };

  // Empties the memo of table look-ups.
  void forgetTables() const noexcept {
    for (TableSet& e : table_memo.value) {
      e.cdf = nullptr;
      e.has_cdf_min = false;
      e.cdf_inv = nullptr;
    }
  }

  // The memo slot of a name: the standard library's string hash.
  static std::size_t tableSlot(const std::string& name) noexcept {
    return std::hash<std::string>{}(name) % kTableSlots;
  }

  // The tables of the target's name. Throws std::out_of_range "map::at"
  // without tables for that name.
  TableSet& tablesOf(const Target& t) const {
    TableSet& e = table_memo.value[tableSlot(t.name)];
    if (e.cdf != nullptr && e.name == t.name) return e;
    const detail::HelmTables& tables = *tables_.at(t.name);
    e.cdf = nullptr;  // empty while the name is replaced (it may throw)
    e.has_cdf_min = false;
    e.name = t.name;
    e.acc = gsl_interp_accel{0, 0, 0};
    e.cdf_inv = tables.cdf_inv.get();
    e.cdf = tables.cdf.get();
    return e;
  }
#endif  // SWIG

  static bool hasFormFactor(int A) { return A > 6 || A == 1 || A == 4; }

 protected:
  // The factor of the flat spectrum in dsigma/dTr that the tables integrate
  // over q^2 (GeV^2) for the nucleus t: F^2(q2, A) here; derived models
  // multiply in their own dependence on q^2. Throws what the form factor
  // throws.
  virtual Value squaredFormFactor(Value q2, const Target& t) const {
    const Value F = formFactor(q2, t.A);
    return F * F;
  }

  // The upper end of the recoil energies (GeV) of the last build, above
  // which the tables' sampler refuses a maximum recoil.
  Value tableRecoilMax() const { return Tr_max_init; }

 private:
#ifndef SWIG
  // What the GSL integrand of a build needs: the model and the nucleus.
  struct IntegrandParams {
    const SIHelmDM* self;
    const Target* target;
  };
#endif  // SWIG

  // F(q2, A): Helm for A > 6, otherwise dipole (which throws unless A is 1
  // or 4).
  static Value formFactor(Value q2, int A) { return A > 6 ? ff_Helm(q2, A) : ff_dipole(q2, A); }

  // GSL integrand in double precision; params points to the build's
  // IntegrandParams. Never lets an exception into GSL: a failure becomes
  // NaN, which the build reports as a failed integration.
  static double gslIntegrand(double q2, void* params) noexcept {
    try {
      const IntegrandParams* ip = static_cast<const IntegrandParams*>(params);
      return static_cast<double>(ip->self->squaredFormFactor(static_cast<Value>(q2), *ip->target));
    } catch (...) {
      return std::nan("");
    }
  }

  // ln I at ln q^2 = x from the forward table of the target.
  Value forward(Value x, const Target& t) const { return forward(x, tablesOf(t), t); }

#ifndef SWIG
  // The same with the target's tables already looked up.
  static Value forward(Value x, TableSet& tables, const Target& t) {
    return static_cast<Value>(
        lookup(tables.cdf, &tables.acc, static_cast<double>(x), "forward", t));
  }
#endif  // SWIG

  // Linear interpolation in a table (with the accelerator a, or none),
  // refusing arguments outside the grid (NaN included).
  static double lookup(const gsl_spline* s, gsl_interp_accel* a, double x, const char* which,
                       const Target& t) {
    const double lo = s->interp->xmin;
    const double hi = s->interp->xmax;
    if (x >= lo && x <= hi) {
      // The interval of x, i the largest index below size - 1 with
      // x[i] <= x (what GSL's search finds), from the accelerator or, without
      // one, by a branch-free bisection; then the linear interpolation on it
      // with the operations of GSL's linear spline (the same value as
      // gsl_spline_eval, without the library's dispatch). The knots are
      // strictly increasing (checked when the table is built).
      const double* xa = s->x;
      std::size_t i = 0;
      if (a != nullptr) {
        i = gsl_interp_accel_find(a, xa, s->size, x);
      } else {
        for (std::size_t n = s->size - 1; n > 1;) {
          const std::size_t half = n / 2;
          i = xa[i + half] <= x ? i + half : i;
          n -= half;
        }
      }
      return s->y[i] + (x - xa[i]) / (xa[i + 1] - xa[i]) * (s->y[i + 1] - s->y[i]);
    }
    std::ostringstream what;
    what.precision(17);
    what << "SIHelmDM: " << which << " table of " << t.name << " evaluated at " << x
         << ", outside [" << lo << ", " << hi << "]";
    throw detail::gsl_failure(what.str(), GSL_EDOM);
  }
};

}  // namespace velunith

#endif  // VELUNITH_SIHELMDM_HPP
