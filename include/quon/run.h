// One coagulation run: built from its inputs, prepared by the fixed stage order, advanced in
// whole steps, observed between steps, finished with the end-of-run balance.
//
//   quon::Context context;             // sinks, log mode
//   quon::Inputs inputs = quon::load_legacy_project(context, stream, path);
//   quon::Run run(context, inputs);
//   run.add_observer(quon::results_observer(results_stream));
//   run.prepare();                     // throws quon::Error on a FATAL; false when stopped
//   run.advance(run.planned_steps());  // or in chunks; false when stopped early
//   run.finish();                      // summary, on_finish, balance line, arrays released
#pragma once

#include "quon/accounts.h"
#include "quon/context.h"
#include "quon/error.h"
#include "quon/inputs.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace quon {

// A read-only view of one value per bin; element 0 is bin 1. Valid until the run finishes.
struct BinValues {
    const double* values = nullptr;
    std::size_t count = 0;
    const double& operator[](std::size_t i) const { return values[i]; }
    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    const double* begin() const { return values; }
    const double* end() const { return values + count; }
};

// Number and volume balance at the end of a run, as the run log prints it; removed particles
// count at the volume of the bin they left. A run whose step only coagulates, deposits and
// exchanges air as the legacy program does balances the airborne, deposited and exhausted
// particles against the initial ones. A run that also emits, brings in outdoor air or filters
// balances what came in (initial + emitted + infiltrated) against where it is (airborne +
// deposited + exhausted + filtered), and its number_final_cm3 is the airborne number alone.
struct Balance {
    int completed_steps = 0;
    int planned_steps = 0;
    double number_initial_cm3 = 0;      // #/cm3
    double number_final_cm3 = 0;        // #/cm3, as above
    std::vector<double> volume_initial; // cm3/cm3 in, component 1 first, component totals after
    std::vector<double> volume_final;   // cm3/cm3 out
    Accounts accounts;                  // every pathway at the end
};

class Run;

// What the set-up derived, for a person checking a project before running it.
struct SetupFacts {
    double air_viscosity_g_cm_s = 0;
    double air_density_g_cm3 = 0;
    double mean_free_path_um = 0;
    double characteristic_length_m = 0; // as the deposition model uses it
    double friction_velocity_m_s = 0;
    double initial_number_cm3 = 0; // what the grid holds at the start
    double initial_volume_um3_cm3 = 0;
    double requested_number_cm3 = 0; // what the project asks for (0: no closed form)
    double requested_volume_um3_cm3 = 0;
    std::vector<double> deposition_per_h; // per bin, the loss rate onto all surfaces
    std::vector<double> filter_per_h;     // per bin, all filters at the start
    double air_changes_per_h = 0;         // at the start
    // What of the set-up overflowed the range of numbers ("the coagulation rates"), "" when
    // every rate is finite: such a project cannot run.
    std::string not_finite;
};

// What a front end attaches. Order of events: on_start after prepare(); on_output after every
// every_steps steps (never inside a step) and after the last planned step; on_finish in
// finish() with the balance. Observers of one event are called in the order they were added.
struct Observer {
    int every_steps = 0; // 0: on_output only after the last step
    std::function<void(const Run&)> on_start;
    std::function<void(const Run&)> on_output;
    std::function<void(const Run&, const Balance&)> on_finish;
};

class Run {
  public:
    // The context receives every diagnostic and the balance; it must outlive the run.
    Run(Context& context, Inputs inputs);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    void add_observer(Observer observer);
    // Before prepare(): leave out the legacy splitting arrays (two N x N and two N x N x N,
    // counted in the balance but never read), so that memory grows as N^2 and the bin count is
    // limited only by memory. The results are bit for bit those of a full run; the balance
    // line counts fewer bytes. quonClient runs full; the front ends of keyword projects compact.
    void set_compact(bool compact);
    // Before prepare(): count what each step moves by every pathway (the coagulated number, the
    // deposition split by surface), as the series of the researcher's front ends need. A run
    // whose project emits, brings in outdoor air, filters or measures or scales deposition
    // always counts it; without accounting a run of a legacy project takes the legacy step in
    // one pass.
    void set_accounting(bool accounting);
    // Before prepare(): keep, for every step, each zone's integral of the concentration over the
    // step and its states at the changes of the rates inside the step (exposure metrics read
    // them between steps). The legacy pass is then taken in its separate stages, with the same
    // bits.
    void set_tracing(bool tracing);
    // Before prepare(): a step that leaves any bin of any zone not finite (NaN or infinite)
    // stops the run there with quon::Error, source "state": "the state is not finite at t = T s
    // (bin K)". quonClient carries such a state to its results file, as it always has.
    void set_finite_guard(bool guard);
    // Checked before every setup stage and at every step boundary; a set flag stops prepare()
    // or advance() there.
    void set_stop_flag(const std::atomic<bool>* flag);
    void request_stop();

    // Every stage before the first step, then on_start. Throws quon::Error on a FATAL. False,
    // without on_start, when the stop flag ended it between two stages; only finish() may
    // follow then.
    bool prepare();
    // Up to steps more steps (never past the planned count); false when stopped early or not
    // prepared.
    bool advance(int steps);
    bool stopped() const;
    // Run log summary, on_finish, the balance line; releases every array.
    Balance finish();

    const Inputs& inputs() const;
    Context& context() const;
    int planned_steps() const; // known from the inputs, before prepare() too
    int completed_steps() const;
    double time_s() const; // completed steps times the step

    // State for observers, bin 1 first.
    int bin_count() const;
    BinValues diameter_um() const;
    BinValues particle_volume_cm3() const;
    BinValues number_cm3() const;                 // airborne number concentration, #/cm3
    BinValues volume_cm3_cm3() const;             // airborne volume concentration of component 1
    BinValues removed_deposition_cm3_cm3() const; // volume removed by deposition so far
    BinValues removed_air_change_cm3_cm3() const; // volume removed by air change so far
    BinValues deposition_rate_per_s() const;      // loss rate onto all surfaces
    // Deposition velocities onto walls, upward- and downward-facing surfaces; empty unless the
    // deposition method computes them (Lai/Nazaroff).
    BinValues deposition_wall_cm_s() const;
    BinValues deposition_floor_cm_s() const;
    BinValues deposition_ceiling_cm_s() const;
    double air_changes_per_s() const;
    BinValues radius_cm() const;
    BinValues initial_number_cm3() const; // the start of every bin, #/cm3

    // Every pathway summed over the bins so far (valid until finish()).
    Accounts accounts() const;

    // The zones, in the inputs' order (zone 0 is the one the calls above without a zone
    // give): name, volume, airborne numbers and accounts, the accounts in #/cm3 and cm3/cm3 of
    // that zone's air.
    int zone_count() const;
    const std::string& zone_name(int zone) const;
    double zone_volume_m3(int zone) const;
    BinValues number_cm3(int zone) const;
    BinValues volume_cm3_cm3(int zone) const;
    Accounts accounts(int zone) const;

    // A traced run, after each step: a zone's integral of the volume concentration of each bin
    // over the last step (cm3/cm3 s; the number's integral is it over the bin's particle
    // volume), and its states where the rates changed inside that step.
    BinValues step_integral_cm3_cm3_s(int zone) const;
    struct EdgeState {
        double time_s;
        BinValues volume_cm3_cm3;
    };
    std::vector<EdgeState> edge_states(int zone) const;
    // The set-up's derived values and the rates at the current time (after prepare()).
    SetupFacts setup_facts() const;

    // Changes a controller makes between steps, from the next step on; the amounts moved so
    // far stay counted. A source or filter that does not exist is a quon::Error.
    // Without a zone they act on zone 0; sources and filters are found by name in any zone.
    void set_air_changes_per_h(double per_h);
    void set_air_changes_per_h(int zone, double per_h);
    void set_source_rate(const std::string& name, double number_rate_per_s);
    void set_filter_on(const std::string& name, bool on);

    struct Record; // the model record, its stages and its step

  private:
    friend struct RunAccess; // the library's own tools reach the record (src/model/run_record.h)
    std::unique_ptr<Record> record_;
};

// Bytes a run of these inputs holds at its peak, full or compact: the tracked arrays, the
// splitting table at its bound of two entries a pair and the step's loss table.
std::size_t estimate_memory_bytes(const Inputs& inputs, bool compact);

// Reads a legacy ".qprj" project through the context's run log and diagnostics; throws
// quon::Error (after reporting it) when the project is refused.
Inputs load_legacy_project(Context& context, std::istream& project, const std::string& path);

// The legacy results file: header and initial distribution at the start, the final
// distribution at the finish.
Observer results_observer(std::ostream& results);

// Refusal of a results path that names the project file itself (reported, then thrown).
void refuse_same_file(Context& context, const std::string& project_path);

// Reports that the results file could not be written completely (an ERROR, not thrown).
void report_results_write_failure(Context& context, const std::string& results_path);

} // namespace quon
