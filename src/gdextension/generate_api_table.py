#!/usr/bin/env python3
"""Writes the binding's table of engine facts from the engine's own dump.

Reads extension_api.json and gdextension_interface.h (both dumped by the
engine at build time, never kept in the repository) and writes one C++
header with what the binding needs to know about the engine it talks to:
the sizes of the built-in types, the hashes of the engine methods it calls
and of the virtual methods it implements, and the engine's enum values.

It also holds the library to its word: every interface function the binding
loads (engine_interface_functions.h) must exist in the header and be offered
since the oldest engine the addon claims (compatibility_minimum in
zeq.gdextension); otherwise the build stops here.

usage: generate_api_table.py API_JSON INTERFACE_H FUNCTIONS_H GDEXTENSION_FILE OUT_H CLASS...
"""
import json
import re
import sys


def fail(message):
    sys.stderr.write("generate_api_table: %s\n" % message)
    sys.exit(1)


def version_tuple(text):
    return tuple(int(part) for part in text.split("."))


def compatibility_minimum(gdextension_file):
    with open(gdextension_file, encoding="utf-8") as f:
        for line in f:
            m = re.match(r'\s*compatibility_minimum\s*=\s*"([0-9.]+)"', line)
            if m:
                return m.group(1)
    fail("%s names no compatibility_minimum" % gdextension_file)


def interface_since(interface_h):
    """name -> (typedef, since) for every documented interface function."""
    with open(interface_h, encoding="utf-8") as f:
        text = f.read()
    found = {}
    for block in re.finditer(r"/\*\*(.*?)\*/\s*typedef[^;]*?\(\*(\w+)\)", text, re.S):
        doc, typedef = block.group(1), block.group(2)
        name = re.search(r"@name\s+(\w+)", doc)
        since = re.search(r"@since\s+([0-9.]+)", doc)
        if name and since:
            found[name.group(1)] = (typedef, since.group(1))
    return found


def used_functions(functions_h):
    with open(functions_h, encoding="utf-8") as f:
        return re.findall(r"X\((\w+),\s*(\w+)\)", f.read())


def cpp_name(text):
    return re.sub(r"\W", "_", text)


def main(argv):
    if len(argv) < 6:
        fail("usage: generate_api_table.py API_JSON INTERFACE_H FUNCTIONS_H GDEXTENSION_FILE OUT_H CLASS...")
    api_json, interface_h, functions_h, gdextension_file, out_h = argv[:5]
    classes = argv[5:]
    with open(api_json, encoding="utf-8") as f:
        api = json.load(f)

    minimum = compatibility_minimum(gdextension_file)
    since = interface_since(interface_h)
    for name, typedef in used_functions(functions_h):
        if name not in since:
            fail("the engine's interface has no function %s" % name)
        if since[name][0] != typedef:
            fail("%s is %s in the engine's interface, not %s" % (name, since[name][0], typedef))
        if version_tuple(since[name][1]) > version_tuple(minimum):
            fail("%s exists only since Godot %s, newer than compatibility_minimum %s"
                 % (name, since[name][1], minimum))

    header = api["header"]
    configuration = "float_64" if header.get("precision", "single") == "single" else "double_64"
    sizes = next(c["sizes"] for c in api["builtin_class_sizes"] if c["build_configuration"] == configuration)
    size_of = {s["name"]: s["size"] for s in sizes}

    builtin = {c["name"]: c for c in api["builtin_classes"]}
    engine_classes = {c["name"]: c for c in api["classes"]}

    out = []
    w = out.append
    w("// Generated at build time from the engine's extension_api.json by")
    w("// src/gdextension/generate_api_table.py. Not part of the sources.")
    w("#pragma once")
    w("")
    w("#include <cstddef>")
    w("#include <cstdint>")
    w("")
    w("namespace zeq::gdextension::api {")
    w("")
    w('inline constexpr const char* kDumpedFrom = "%s";' % header["version_full_name"])
    w('inline constexpr const char* kCompatibilityMinimum = "%s";' % minimum)
    w("")
    w("// Sizes of the engine's built-in types (%s)." % configuration)
    for name in ["Variant", "String", "StringName", "Dictionary", "Array", "PackedByteArray",
                 "PackedInt32Array", "PackedStringArray", "Object"]:
        w("inline constexpr size_t kSize%s = %d;" % (name, size_of[name]))
    w("")

    # Built-in types' constructors the binding uses, by index, checked here.
    wanted_constructors = {
        ("String", 0): [], ("String", 1): ["String"],
        ("StringName", 0): [], ("StringName", 1): ["StringName"], ("StringName", 2): ["String"],
        ("Dictionary", 0): [], ("Dictionary", 1): ["Dictionary"],
        ("Array", 0): [], ("Array", 1): ["Array"],
        ("Array", 4): ["PackedInt32Array"], ("Array", 8): ["PackedStringArray"],
        ("PackedByteArray", 0): [], ("PackedByteArray", 1): ["PackedByteArray"],
        ("PackedInt32Array", 0): [], ("PackedInt32Array", 2): ["Array"],
        ("PackedStringArray", 0): [],
    }
    for (type_name, index), arguments in sorted(wanted_constructors.items()):
        constructors = {c["index"]: [a["type"] for a in c.get("arguments", [])]
                        for c in builtin[type_name]["constructors"]}
        if constructors.get(index) != arguments:
            fail("%s constructor %d takes %s, not %s" % (type_name, index, constructors.get(index), arguments))
        w("inline constexpr int32_t k%sConstructor%s = %d;"
          % (type_name, "From" + "".join(arguments) if arguments else "Empty", index))
    w("")

    w("struct MethodHash {")
    w("    const char* type_name;")
    w("    const char* method;")
    w("    int64_t hash;")
    w("};")
    w("")
    w("// Methods of built-in types (Variant::Type classes).")
    w("inline constexpr MethodHash kBuiltinMethods[] = {")
    for type_name in ["String", "StringName", "Dictionary", "Array", "PackedByteArray", "PackedInt32Array",
                      "PackedStringArray"]:
        for m in builtin[type_name].get("methods", []):
            if "hash" in m:
                w('    {"%s", "%s", %d},' % (type_name, m["name"], m["hash"]))
    w("};")
    w("")
    w("// Methods of engine classes, virtual ones included (their names begin with _).")
    w("inline constexpr MethodHash kClassMethods[] = {")
    for class_name in classes:
        if class_name not in engine_classes:
            fail("the engine has no class %s" % class_name)
        for m in engine_classes[class_name].get("methods", []):
            if "hash" in m:
                w('    {"%s", "%s", %d},' % (class_name, m["name"], m["hash"]))
    w("};")
    w("")

    w("constexpr bool same_text(const char* a, const char* b) {")
    w("    for (; *a != 0 && *a == *b; ++a, ++b) {")
    w("    }")
    w("    return *a == *b;")
    w("}")
    w("")
    w("// 0 when the engine's API file has no such method.")
    w("template <size_t N>")
    w("constexpr int64_t find_hash(const MethodHash (&table)[N], const char* type_name, const char* method) {")
    w("    for (const MethodHash& entry : table) {")
    w("        if (same_text(entry.type_name, type_name) && same_text(entry.method, method)) {")
    w("            return entry.hash;")
    w("        }")
    w("    }")
    w("    return 0;")
    w("}")
    w("constexpr int64_t builtin_method_hash(const char* type_name, const char* method) {")
    w("    return find_hash(kBuiltinMethods, type_name, method);")
    w("}")
    w("constexpr int64_t class_method_hash(const char* class_name, const char* method) {")
    w("    return find_hash(kClassMethods, class_name, method);")
    w("}")
    w("")

    w("// The engine's global enums the binding and the classes use.")
    for enum in api["global_enums"]:
        if enum["name"] in ("Error", "PropertyHint", "PropertyUsageFlags"):
            for value in enum["values"]:
                w("inline constexpr int64_t %s_%s = %d;" % (cpp_name(enum["name"]), value["name"], value["value"]))
    w("")
    w("// Enums and constants of the listed engine classes.")
    for class_name in classes:
        c = engine_classes[class_name]
        for enum in c.get("enums", []):
            for value in enum["values"]:
                w("inline constexpr int64_t %s_%s_%s = %d;"
                  % (class_name, cpp_name(enum["name"]), value["name"], value["value"]))
        for constant in c.get("constants", []):
            w("inline constexpr int64_t %s_%s = %d;" % (class_name, constant["name"], constant["value"]))
    w("")
    w("}  // namespace zeq::gdextension::api")
    w("")

    with open(out_h, "w", encoding="utf-8") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    main(sys.argv[1:])
