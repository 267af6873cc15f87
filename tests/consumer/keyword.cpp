// quon_consumer_keyword PROJECT.toml: runs a keyword project through the installed researcher's
// layer (quon::quon_output) and prints its rows and its balance; exit 2 when it is refused.
#include <quon/simulation.h>

#include <cstdio>
#include <iostream>

int main(int argc, char** argv) {
    if (argc < 2) return 1;
    try {
        quon::Simulation simulation(quon::load_project(argv[1]), {});
        simulation.advance_to_end();
        const quon::Balance b = simulation.finish();
        std::printf("%d of %d steps, %zu rows, volume ratio %.5f\n", b.completed_steps,
                    b.planned_steps, simulation.series().rows.size(),
                    b.volume_initial[0] / b.volume_final[0]);
    } catch (const quon::Error& e) {
        std::cerr << "error: " << e.project_line << ": " << e.text << "\n";
        return 2;
    }
    return 0;
}
