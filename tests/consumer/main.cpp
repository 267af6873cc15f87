// quon_consumer PROJECT: loads a legacy project through the installed library, runs it with
// the run log dropped and prints the end-of-run balance; exit 2 when it is refused.
#include <quon/run.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

int main(int argc, char** argv) {
    if (argc < 2) return 1;
    quon::Context context;
    context.sinks.err = [](std::string_view text) { std::cerr << text; };
    std::ifstream project(argv[1]);
    try {
        quon::Run run(context, quon::load_legacy_project(context, project, argv[1]));
        std::ostringstream results;
        run.add_observer(quon::results_observer(results));
        run.prepare();
        run.advance(run.planned_steps());
        const quon::Balance b = run.finish();
        std::printf("%d of %d steps, volume ratio %.5f, %zu result bytes\n", b.completed_steps,
                    b.planned_steps, b.volume_initial[0] / b.volume_final[0], results.str().size());
    } catch (const quon::Error& e) {
        std::cerr << "error: " << e.project_line << ": " << e.text << "\n";
        return 2;
    }
    return 0;
}
