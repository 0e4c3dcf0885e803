#pragma once

// Every function of the engine's GDExtension interface the binding uses,
// with its type in gdextension_interface.h. The build checks this list
// against the engine's header: each must exist with this type and be offered
// since the oldest engine zeq.gdextension claims (compatibility_minimum).
//
// Each entry: X(function name, function type).
#define ZEQ_GDEXTENSION_FUNCTIONS(X)                                                                        \
    X(print_error, GDExtensionInterfacePrintError)                                                          \
    X(print_warning, GDExtensionInterfacePrintWarning)                                                      \
    X(variant_new_copy, GDExtensionInterfaceVariantNewCopy)                                                 \
    X(variant_new_nil, GDExtensionInterfaceVariantNewNil)                                                   \
    X(variant_destroy, GDExtensionInterfaceVariantDestroy)                                                  \
    X(variant_get_type, GDExtensionInterfaceVariantGetType)                                                 \
    X(variant_booleanize, GDExtensionInterfaceVariantBooleanize)                                            \
    X(variant_stringify, GDExtensionInterfaceVariantStringify)                                              \
    X(variant_can_convert_strict, GDExtensionInterfaceVariantCanConvertStrict)                              \
    X(variant_construct, GDExtensionInterfaceVariantConstruct)                                              \
    X(get_variant_from_type_constructor, GDExtensionInterfaceGetVariantFromTypeConstructor)                 \
    X(get_variant_to_type_constructor, GDExtensionInterfaceGetVariantToTypeConstructor)                     \
    X(variant_get_ptr_operator_evaluator, GDExtensionInterfaceVariantGetPtrOperatorEvaluator)               \
    X(variant_get_ptr_builtin_method, GDExtensionInterfaceVariantGetPtrBuiltinMethod)                       \
    X(variant_get_ptr_constructor, GDExtensionInterfaceVariantGetPtrConstructor)                            \
    X(variant_get_ptr_destructor, GDExtensionInterfaceVariantGetPtrDestructor)                              \
    X(string_new_with_utf8_chars_and_len2, GDExtensionInterfaceStringNewWithUtf8CharsAndLen2)               \
    X(string_to_utf8_chars, GDExtensionInterfaceStringToUtf8Chars)                                          \
    X(string_name_new_with_utf8_chars_and_len, GDExtensionInterfaceStringNameNewWithUtf8CharsAndLen)        \
    X(packed_byte_array_operator_index, GDExtensionInterfacePackedByteArrayOperatorIndex)                   \
    X(packed_byte_array_operator_index_const, GDExtensionInterfacePackedByteArrayOperatorIndexConst)        \
    X(array_operator_index, GDExtensionInterfaceArrayOperatorIndex)                                         \
    X(array_operator_index_const, GDExtensionInterfaceArrayOperatorIndexConst)                              \
    X(dictionary_operator_index, GDExtensionInterfaceDictionaryOperatorIndex)                               \
    X(dictionary_operator_index_const, GDExtensionInterfaceDictionaryOperatorIndexConst)                    \
    X(object_method_bind_call, GDExtensionInterfaceObjectMethodBindCall)                                    \
    X(object_destroy, GDExtensionInterfaceObjectDestroy)                                                    \
    X(object_set_instance, GDExtensionInterfaceObjectSetInstance)                                           \
    X(global_get_singleton, GDExtensionInterfaceGlobalGetSingleton)                                         \
    X(classdb_construct_object2, GDExtensionInterfaceClassdbConstructObject2)                               \
    X(classdb_get_method_bind, GDExtensionInterfaceClassdbGetMethodBind)                                    \
    X(classdb_register_extension_class4, GDExtensionInterfaceClassdbRegisterExtensionClass4)                \
    X(classdb_register_extension_class_method, GDExtensionInterfaceClassdbRegisterExtensionClassMethod)     \
    X(classdb_register_extension_class_property, GDExtensionInterfaceClassdbRegisterExtensionClassProperty) \
    X(classdb_register_extension_class_signal, GDExtensionInterfaceClassdbRegisterExtensionClassSignal)     \
    X(classdb_unregister_extension_class, GDExtensionInterfaceClassdbUnregisterExtensionClass)
