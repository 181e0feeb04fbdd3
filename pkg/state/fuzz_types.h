// Types for the decoder's fuzz harness and the program that writes its corpus.
#ifndef TAMS_PKG_STATE_FUZZ_TYPES_H_
#define TAMS_PKG_STATE_FUZZ_TYPES_H_

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkg/state/state.h"

namespace pkg::state::fuzz {

// Small types whose graphs give the decoder pointers into other objects, cycles, arrays,
// containers and a load hook to work on. Each lists its fields for the state library in
// StateDescribe, and the harness runs RegisterAll once before its first load, then uses Graph, Bag
// or Chain as the root.
struct Cell {
  int16_t v = 0;
  Cell* next = nullptr;
  std::array<Cell*, 2> kids{};
  static void StateDescribe(StructBuilder<Cell>& b) {
    b.Name("pkg/state.fuzzCell")
        .Field("v", &Cell::v)
        .Field("next", &Cell::next)
        .Field("kids", &Cell::kids);
  }
};

struct Graph {
  Cell* a = nullptr;
  Cell* b = nullptr;
  Cell own;
  // May point at own.v inside this same object, so that a reference needs a path and not just an
  // object number.
  int16_t* pv = nullptr;
  // When a or b points at one of these elements, a save has to fold element and array into one
  // object.
  std::array<Cell, 2>* arr = nullptr;
  static void StateDescribe(StructBuilder<Graph>& b) {
    b.Name("pkg/state.fuzzGraph")
        .Field("a", &Graph::a)
        .Field("b", &Graph::b)
        .Field("own", &Graph::own)
        .Field("pv", &Graph::pv)
        .Field("arr", &Graph::arr);
  }
};

struct Bag {
  bool t = false;
  uint8_t u8 = 0;
  int32_t i32 = 0;
  double d = 0;
  float f = 0;
  std::string s;
  std::vector<uint32_t> v;
  std::vector<Cell> cells;
  std::map<std::string, int64_t> m;
  static void StateDescribe(StructBuilder<Bag>& b) {
    b.Name("pkg/state.fuzzBag")
        .Field("t", &Bag::t)
        .Field("u8", &Bag::u8)
        .Field("i32", &Bag::i32)
        .Field("d", &Bag::d)
        .Field("f", &Bag::f)
        .Field("s", &Bag::s)
        .Field("v", &Bag::v)
        .Field("cells", &Bag::cells)
        .Field("m", &Bag::m);
  }
};

// Waits on what it points at, so that loads exercise completion and cycle reports.
struct Chain {
  int64_t n = 0;
  Chain* next = nullptr;
  static void StateDescribe(StructBuilder<Chain>& b) {
    b.Name("pkg/state.fuzzChain").Field("n", &Chain::n).Field("next", &Chain::next);
  }
  void StateLoad(Source& s) {
    // The slot numbers follow the order of the Field calls above, so the two must change together.
    s.Load(0, &n);
    s.LoadWait(1, &next);
  }
};

inline void RegisterAll() {
  Register<Cell>();
  Register<Graph>();
  Register<Bag>();
  Register<Chain>();
}

}  // namespace pkg::state::fuzz

#endif  // TAMS_PKG_STATE_FUZZ_TYPES_H_
