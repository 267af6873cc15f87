// The stages the driver runs, in the order it runs them.
#pragma once

#include <istream>
#include <string>

int read_project(std::istream& stream, const std::string& path);
void load_project(std::istream& stream, const std::string& path);
void alloc_arrays();
void air_properties();
void zone_properties();
void bin_properties();
void deposition_rates(int method);
void volume_fractions();
void initial_distribution();
void kernel_rates(int type);
void solveQuon();
int finish_quon();
void free_arrays();
