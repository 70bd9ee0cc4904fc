// What a fuzz target's input generator gives the replay driver
// (fuzz/replay_main.cpp): the replay tests run the target over its seeds and,
// where the target has a generator, over the inputs it makes as well.
#pragma once

#include <cstddef>
#include <cstdint>

// Runs the target's entry point once.
using KorvelFuzzRun = void (*)(const uint8_t* data, size_t size);

// Makes the target's generated inputs and runs each; `argc`/`argv` are the
// arguments after "--generated". Returns the number of inputs run.
extern "C" int KorvelFuzzGenerate(int argc, char** argv, KorvelFuzzRun run);
