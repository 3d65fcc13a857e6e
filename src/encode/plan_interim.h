// Interim per-signature plan for the encoder (to be replaced by the shared one).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../core/ref.h"

namespace nolka {
namespace plan {

struct Node {
    char code = 0;
    uint8_t align = 1;
    uint8_t width = 0;        // fixed-size codes: their width, else 0
    uint16_t count = 0;       // fields of a structure or dict entry
    const Node* child = nullptr;  // array element, first field
    const Node* next = nullptr;   // the next field
    bool has_struct = false;  // a structure or dict entry somewhere inside
};

struct Plan {
    std::string text;
    std::vector<Node> nodes;
    std::vector<const Node*> types;  // the complete types
    bool has_brace = false;
    bool has_struct = false;
    bool has_variant = false;
};

// The plan of a valid D-Bus signature (cached), or null with no error set
// for an invalid one.
const Plan* get(const char* sig, Py_ssize_t size);

}  // namespace plan
}  // namespace nolka
