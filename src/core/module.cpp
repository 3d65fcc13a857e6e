// Module start-up: the version check, the six functions, the three classes,
// the sibling modules, the logger and the type tables, in that order.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "../engine/engine.h"
#include "../decode/fast.h"
#include "../gate/gate.h"
#include "../decode/input_buffer.h"
#include "../encode/output_buffer.h"
#include "../companions/companions.h"
#include "../messages/messages.h"
#include "pickle.h"
#include "recursive_logger.h"
#include "type_tables.h"

// The interpreter version this module was built against, "major.minor".
// A build may override it (tests build a copy that must warn).
#ifndef NOLKA_BUILT_PY_VERSION
#define NOLKA_STR2(x) #x
// The second macro level matters: an argument placed next to # is not expanded, so one level alone
// would yield the text "PY_MAJOR_VERSION" instead of its number.
#define NOLKA_STR(x) NOLKA_STR2(x)
#define NOLKA_BUILT_PY_VERSION NOLKA_STR(PY_MAJOR_VERSION) "." NOLKA_STR(PY_MINOR_VERSION)
#endif

namespace nolka {
namespace {

// strtol stops at the first character that is not a digit, so whatever follows the minor number is
// ignored: "3.11.4 (main)" gives 3 and 11. A text with no leading digits, no dot right after them
// or no digits after the dot returns false.
bool parse_major_minor(const char* text, long* major, long* minor) {
    char* end;
    *major = std::strtol(text, &end, 10);
    if (end == text || *end != '.') return false;
    const char* rest = end + 1;
    *minor = std::strtol(rest, &end, 10);
    return end != rest;
}

bool check_version() {
    const char* built = NOLKA_BUILT_PY_VERSION;
    const char* runtime = Py_GetVersion();
    long bmaj = -1, bmin = -1, rmaj = -2, rmin = -2;
    bool same = parse_major_minor(built, &bmaj, &bmin) &&
                parse_major_minor(runtime, &rmaj, &rmin) && bmaj == rmaj && bmin == rmin;
    if (same) return true;
    // These copies serve only the warning text; the comparison above uses the parsed numbers. At
    // most three characters are copied, so the zeroed fourth byte ends each string.
    char built3[4] = {0};
    char runtime3[4] = {0};
    std::memcpy(built3, built, std::min<size_t>(3, std::strlen(built)));
    std::memcpy(runtime3, runtime, std::min<size_t>(3, std::strlen(runtime)));
    char text[200];
    std::snprintf(text, sizeof text,
                  "compiletime version %s of module '%.100s' does not match runtime version %s",
                  built3, "nolka.nolka_struct", runtime3);
    // A mismatch alone does not stop the import. PyErr_WarnEx returns -1 only when the warning
    // becomes an exception, for instance under an "error" filter, and the import then fails with
    // it.
    return PyErr_WarnEx(PyExc_RuntimeWarning, text, 1) == 0;
}

// METH_O functions receive their single argument directly, and the interpreter rejects any other
// count. The two keyword functions get an argument tuple and a dict that is null when no keywords
// are passed.
PyMethodDef module_functions[] = {
    {"dump_struct", as_cfunc(py_dump_struct), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"load_struct", as_cfunc(py_load_struct), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"read_message", as_cfunc(py_read_message), METH_O, nullptr},
    {"serialize_message", as_cfunc(py_serialize_message), METH_O, nullptr},
    {"split_signature", as_cfunc(py_split_signature), METH_O, nullptr},
    {"assert_valid_path", as_cfunc(py_assert_valid_path), METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "nolka.nolka_struct",
    nullptr,  // no docstring
    -1,       // no per-module state
    module_functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// PyModule_AddObject takes over the reference only on success, so the failure path must release it
// here.
bool bind_import(PyObject* module, const char* attr, const char* full_name) {
    PyObject* m = PyImport_ImportModule(full_name);
    if (!m) return false;
    if (PyModule_AddObject(module, attr, m) < 0) {
        Py_DECREF(m);
        return false;
    }
    return true;
}

// Each step that returns false ends start-up at once and leaves clean-up to PyInit_nolka_struct.
bool start(PyObject* module) {
    if (!init_names() || !init_assertion_mode()) return false;
    // Registration of the classes.
    if (!init_recursive_logger(module)) return false;
    if (!init_input_buffer(module)) return false;
    if (!init_output_buffer(module)) return false;
    // Standard library and sibling modules.
    if (!bind_import(module, "binascii", "binascii")) return false;
    if (!bind_import(module, "logging", "logging")) return false;
    if (!bind_import(module, "message", "nolka.message")) return false;
    if (!bind_import(module, "types", "nolka.types")) return false;
    // This must follow both sibling imports, because it looks up their classes and functions.
    // Failed lookups there are cleared rather than reported, so running it earlier could silently
    // leave the shortcuts off.
    if (!companions::init(module)) return false;
    // logger = logging.getLogger(__name__); logger.setLevel(logging.ERROR)
    {
        Ref logging = module_global(Ref::steal(PyUnicode_FromString("logging")).get());
        if (!logging) return false;
        PyObject* logger =
            PyObject_CallMethod(logging.get(), "getLogger", "s", "nolka.nolka_struct");
        if (!logger) return false;
        if (PyModule_AddObject(module, "logger", logger) < 0) {
            Py_DECREF(logger);
            return false;
        }
        Ref level = Ref::steal(PyObject_GetAttrString(logging.get(), "ERROR"));
        if (!level) return false;
        // The module's dict now owns the logger reference, so the pointer is only borrowed here
        // and needs no release.
        Ref r = Ref::steal(PyObject_CallMethod(logger, "setLevel", "O", level.get()));
        if (!r) return false;
    }
    if (!init_type_tables(module)) return false;
    if (!plan::init() || !engine::init() || !gate::init()) return false;
    if (!out::init_fast_paths()) return false;
    // BufferIsTooShort(IndexError), with an empty body.
    {
        Ref body = Ref::steal(PyDict_New());
        if (!body) return false;
        BufferIsTooShort = PyErr_NewException("nolka.nolka_struct.BufferIsTooShort",
                                              PyExc_IndexError, body.get());
        if (!BufferIsTooShort) return false;
        // One reference stays with the global and the other goes to the module, so the failure
        // path below drops only the second.
        Py_INCREF(BufferIsTooShort);
        if (PyModule_AddObject(module, "BufferIsTooShort", BufferIsTooShort) < 0) {
            Py_DECREF(BufferIsTooShort);
            return false;
        }
    }
    if (!init_pickle(module)) return false;
    PyObject* test = PyDict_New();
    if (!test) return false;
    if (PyModule_AddObject(module, "__test__", test) < 0) {
        Py_DECREF(test);
        return false;
    }
    return true;
}

}  // namespace
}  // namespace nolka

PyMODINIT_FUNC PyInit_nolka_struct(void) {
    using namespace nolka;
    if (!check_version()) return nullptr;
    PyObject* module = PyModule_Create(&module_def);
    if (!module) return nullptr;
    // Enter the module in sys.modules now: the sibling modules are imported
    // while start-up runs.
    PyObject* modules = PyImport_GetModuleDict();
    // Used only as a flag: an entry that was already present is neither overwritten here nor
    // removed on failure.
    PyObject* existing = PyDict_GetItemString(modules, "nolka.nolka_struct");
    if (!existing && PyDict_SetItemString(modules, "nolka.nolka_struct", module) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    module_object = module;
    if (!start(module)) {
        // The partly built module is discarded, so that a later import runs
        // start-up again instead of finding it.
        module_object = nullptr;
        if (!existing) {
            // The start-up exception is set aside while the dict calls run, then restored for the
            // importer. The entry is deleted only if it is still this module, since code run
            // during start-up may have replaced it.
            SavedError err;
            if (PyDict_GetItemString(modules, "nolka.nolka_struct") == module &&
                PyDict_DelItemString(modules, "nolka.nolka_struct") < 0)
                PyErr_Clear();
            err.restore();
        }
        Py_DECREF(module);
        return nullptr;
    }
    Py_INCREF(module);  // held for the life of the interpreter
    return module;
}
