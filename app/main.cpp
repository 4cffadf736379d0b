/*
 * Passes argv as a span to run_app, returning its exit code.
 */
#include <span>

#include "run_app.hpp"

int main(int argc, char** argv) { return wren::app::run_app(std::span<char*>(argv, static_cast<std::size_t>(argc))); }
