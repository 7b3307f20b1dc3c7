// The part of ONNX Runtime's stable C ABI that the engine calls.
//
// Declared here from the public C API reference: opaque handles, the enum
// values we use, and the OrtApi function table in ABI order up to the last
// slot we call. Slots we never call are kept as untyped placeholders so that
// every later slot keeps its offset.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Describes the binary interface between the engine and an ONNX Runtime library opened at run
// time. Control enters through OrtApiBase, whose GetApi hands out a pointer to the OrtApi table;
// calls then go through its slots, passing the opaque handles declared here. Typed slots that can
// fail return an OrtStatus*, null for success, and deliver what they produce through out pointers.
// The library is compiled separately, so enum numbers, field order and signatures have to match
// its ABI exactly. The compiler cannot compare the two sides; the assertions at the end check slot
// positions, not signatures.
struct OrtEnv;
// Non-null means failure and is owned by the caller: read the text with GetErrorMessage first,
// then give the handle to ReleaseStatus.
struct OrtStatus;
struct OrtMemoryInfo;
struct OrtSession;
struct OrtValue;
struct OrtRunOptions;
// Covers a value of any kind, tensor or not; element type and dimensions are reached through
// CastTypeInfoToTensorInfo.
struct OrtTypeInfo;
// Reached in two ways with different ownership: borrowed from an OrtTypeInfo by slot 55, or
// created for the caller by slot 65. Only the second kind may go to ReleaseTensorTypeAndShapeInfo.
struct OrtTensorTypeAndShapeInfo;
struct OrtSessionOptions;
struct OrtCustomOpDomain;
// The one handle whose layout is spelled out below, because the engine can implement an allocator
// itself and pass it to the runtime.
struct OrtAllocator;
// Needed only as a pointer in the signature of OrtAllocator::GetStats, so an incomplete type is
// enough.
struct OrtKeyValuePairs;
struct OrtSyncStream;
struct OrtThreadingOptions;

// Ordered by severity: the level given when an environment is created is a minimum. With
// ORT_LOGGING_LEVEL_WARNING, messages of level 2, 3 and 4 pass and those of 0 and 1 are dropped.
enum OrtLoggingLevel {
  ORT_LOGGING_LEVEL_VERBOSE = 0,
  ORT_LOGGING_LEVEL_INFO = 1,
  ORT_LOGGING_LEVEL_WARNING = 2,
  ORT_LOGGING_LEVEL_ERROR = 3,
  ORT_LOGGING_LEVEL_FATAL = 4,
};

// Each level includes the optimisations of the ones below it. The values are not consecutive, so
// the level above ORT_ENABLE_EXTENDED cannot be had by adding one: 2 + 1 is 3, not ORT_ENABLE_ALL.
enum GraphOptimizationLevel {
  ORT_DISABLE_ALL = 0,
  ORT_ENABLE_BASIC = 1,
  ORT_ENABLE_EXTENDED = 2,
  ORT_ENABLE_ALL = 99,
};

// Tells tensors from the other kinds of ONNX value. Only a tensor has the element type and shape
// that the calls on OrtTensorTypeAndShapeInfo read.
enum ONNXType {
  ONNX_TYPE_UNKNOWN = 0,
  ONNX_TYPE_TENSOR = 1,
};

// The number tells the runtime how to interpret a raw buffer, so a wrong one misreads the data
// instead of failing to compile. The explicit values follow the ABI and must not be renumbered or
// sorted: FLOAT16 is 10, far from FLOAT at 1.
enum ONNXTensorElementDataType {
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED = 0,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT = 1,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8 = 2,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8 = 3,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16 = 4,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16 = 5,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32 = 6,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 = 7,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING = 8,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL = 9,
  // Two bytes per element with no standard C++ type of its own here, which is why OutputTensor
  // hands such data out as std::uint16_t and half_to_float() widens it.
  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16 = 10,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE = 11,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32 = 12,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64 = 13,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX64 = 14,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX128 = 15,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16 = 16,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E4M3FN = 17,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E4M3FNUZ = 18,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E5M2 = 19,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E5M2FNUZ = 20,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT4 = 21,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT4 = 22,
  // Newer types exist (float4 is 23); diagnostics give them a fallback name.
  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT4E2M1 = 23,
};

// Says how the memory behind an OrtMemoryInfo is managed: handed out directly by the device
// allocator, or through an arena that keeps and reuses larger regions.
enum OrtAllocatorType {
  OrtInvalidAllocator = -1,
  OrtDeviceAllocator = 0,
  OrtArenaAllocator = 1,
};

// Only the default kind is declared; it is the second argument of CreateCpuMemoryInfo, for
// ordinary CPU memory.
enum OrtMemType {
  OrtMemTypeDefault = 0,
};

// A custom allocator; the fields after Info exist from the version given.
struct OrtAllocator {
  // Must stay first and be set before the allocator is registered: the runtime reads it to learn
  // which of the later function pointers exist. A value higher than the fields actually filled in
  // would let it call an unset pointer.
  std::uint32_t version;
  // `self` is the same pointer that was registered, so an implementation can derive from this
  // struct or embed it as its first member and get back to its own state. Sessions may run on
  // several threads, so the callbacks have to cope with concurrent calls.
  void* (*Alloc)(OrtAllocator* self, std::size_t size);
  // Receives no size, so an implementation that needs the block's size has to find it from the
  // pointer or from its own records.
  void (*Free)(OrtAllocator* self, void* p);
  // The result stays the allocator's property: the runtime does not release it, so it must live as
  // long as the allocator does.
  const OrtMemoryInfo* (*Info)(const OrtAllocator* self);
  // Meant for memory that is requested once and held, such as initialised weights, so that an
  // arena need not grow for it. Its blocks come back through Free like those of Alloc, and Free
  // must therefore accept both.
  void* (*Reserve)(OrtAllocator* self, std::size_t size);                                // version 18
  // On success the caller takes over the key-value pairs written to `out`.
  OrtStatus* (*GetStats)(const OrtAllocator* self, OrtKeyValuePairs** out);             // version 23
  // The stream lets a device allocator order reuse of a block against queued work; blocks obtained
  // here are also returned through Free.
  void* (*AllocOnStream)(OrtAllocator* self, std::size_t size, OrtSyncStream* stream);  // version 23
};

using OrtSlot = void (*)();  // a slot the engine never calls

// Receives the environment's log messages, from whichever thread logs, severity already filtered.
using OrtLoggingFunction = void (*)(void* param, OrtLoggingLevel severity, const char* category, const char* log_id,
                                    const char* code_location, const char* message);

// Calls through this table are jumps to whatever pointer sits at a slot's offset, so inserting,
// removing or reordering a member makes later calls reach the wrong function. With 8-byte pointers
// slot 9, Run, lies at byte 72. The library's own table may continue past the last member here,
// since the runtime only appends slots; use it through the pointer from GetApi and do not copy it
// or rely on its sizeof. To call a placeholder, replace its type in place and keep its position.
struct OrtApi {
  OrtSlot CreateStatus;                                                                  // 0
  OrtSlot GetErrorCode;                                                                  // 1
  // The text belongs to the status, so it has to be copied before ReleaseStatus.
  const char* (*GetErrorMessage)(const OrtStatus* status);                               // 2
  // Makes an environment without shared thread pools. Sessions that use DisablePerSessionThreads
  // need one made with global pools, as slot 151 does.
  OrtStatus* (*CreateEnv)(OrtLoggingLevel level, const char* log_id, OrtEnv** out);      // 3
  OrtSlot CreateEnvWithCustomLogger;                                                     // 4
  OrtSlot EnableTelemetryEvents;                                                         // 5
  OrtSlot DisableTelemetryEvents;                                                        // 6
  OrtSlot CreateSession;                                                                 // 7
  // The typed way in this table to open a model, as CreateSession at slot 7 is a placeholder; the
  // length is in bytes. The session must be given back with ReleaseSession, while the environment
  // has to outlive it.
  OrtStatus* (*CreateSessionFromArray)(const OrtEnv* env, const void* model_data, std::size_t model_data_length,
                                       const OrtSessionOptions* options, OrtSession** out);  // 8
  // Names and values are parallel arrays: input_names[i] belongs to inputs[i], and outputs[i]
  // receives the value of output_names[i]. Entries of `outputs` must be initialised before the
  // call: null asks the runtime to allocate the value, which the caller then releases, and
  // non-null is taken as a preallocated value to write into. Null run options select the defaults.
  OrtStatus* (*Run)(OrtSession* session, const OrtRunOptions* run_options, const char* const* input_names,
                    const OrtValue* const* inputs, std::size_t input_len, const char* const* output_names,
                    std::size_t output_names_len, OrtValue** outputs);                   // 9
  OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** options);                       // 10
  OrtSlot SetOptimizedModelFilePath;                                                     // 11
  // Produces an independent handle with its own ReleaseSessionOptions, so changing the clone
  // leaves the template it came from as it was.
  OrtStatus* (*CloneSessionOptions)(const OrtSessionOptions* in, OrtSessionOptions** out);  // 12
  OrtSlot SetSessionExecutionMode;                                                       // 13
  OrtSlot EnableProfiling;                                                               // 14
  OrtSlot DisableProfiling;                                                              // 15
  OrtSlot EnableMemPattern;                                                              // 16
  OrtSlot DisableMemPattern;                                                             // 17
  OrtSlot EnableCpuMemArena;                                                             // 18
  // Turns off the arena of the default CPU provider. A provider appended explicitly takes its own
  // choice through the `use_arena` argument of OrtAppendCpuProviderFn.
  OrtStatus* (*DisableCpuMemArena)(OrtSessionOptions* options);                          // 19
  OrtSlot SetSessionLogId;                                                               // 20
  OrtSlot SetSessionLogVerbosityLevel;                                                   // 21
  OrtSlot SetSessionLogSeverityLevel;                                                    // 22
  OrtStatus* (*SetSessionGraphOptimizationLevel)(OrtSessionOptions* options, GraphOptimizationLevel level);  // 23
  // Sizes the pool a session creates for itself. It has no effect once DisablePerSessionThreads is
  // set, because the size then comes from the environment's OrtThreadingOptions.
  OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions* options, int threads);           // 24
  // Matters only when graph nodes run in parallel; under the default sequential execution the
  // nodes run one after another whatever this count is.
  OrtStatus* (*SetInterOpNumThreads)(OrtSessionOptions* options, int threads);           // 25
  OrtSlot CreateCustomOpDomain;                                                          // 26
  OrtSlot CustomOpDomain_Add;                                                            // 27
  OrtSlot AddCustomOpDomain;                                                             // 28
  OrtSlot RegisterCustomOpsLibrary;                                                      // 29
  // Bounds the index of the type and name queries: with a count of 2, indices 0 and 1 are valid.
  OrtStatus* (*SessionGetInputCount)(const OrtSession* session, std::size_t* out);       // 30
  OrtStatus* (*SessionGetOutputCount)(const OrtSession* session, std::size_t* out);      // 31
  OrtSlot SessionGetOverridableInitializerCount;                                         // 32
  // Creates a new OrtTypeInfo, to be released with ReleaseTypeInfo; tensor details borrowed from
  // it by slot 55 end with it.
  OrtStatus* (*SessionGetInputTypeInfo)(const OrtSession* session, std::size_t index, OrtTypeInfo** out);   // 33
  OrtStatus* (*SessionGetOutputTypeInfo)(const OrtSession* session, std::size_t index, OrtTypeInfo** out);  // 34
  OrtSlot SessionGetOverridableInitializerTypeInfo;                                      // 35
  // The name is allocated with `allocator` and owned by the caller, who copies it and frees it
  // with the same allocator. Releasing it with free() or delete would mix heaps.
  OrtStatus* (*SessionGetInputName)(const OrtSession* session, std::size_t index, OrtAllocator* allocator,
                                    char** out);                                         // 36
  OrtStatus* (*SessionGetOutputName)(const OrtSession* session, std::size_t index, OrtAllocator* allocator,
                                     char** out);                                        // 37
  OrtSlot SessionGetOverridableInitializerName;                                          // 38
  OrtSlot CreateRunOptions;                                                              // 39
  OrtSlot RunOptionsSetRunLogVerbosityLevel;                                             // 40
  OrtSlot RunOptionsSetRunLogSeverityLevel;                                              // 41
  OrtSlot RunOptionsSetRunTag;                                                           // 42
  OrtSlot RunOptionsGetRunLogVerbosityLevel;                                             // 43
  OrtSlot RunOptionsGetRunLogSeverityLevel;                                              // 44
  OrtSlot RunOptionsGetRunTag;                                                           // 45
  OrtSlot RunOptionsSetTerminate;                                                        // 46
  OrtSlot RunOptionsUnsetTerminate;                                                      // 47
  OrtSlot CreateTensorAsOrtValue;                                                        // 48
  // Wraps the buffer without copying it, so `data` must stay valid and unmoved until the value is
  // no longer used; ReleaseValue does not free it. The size is in bytes, not elements: a float
  // tensor of shape [1, 3, 64, 64] has 12288 elements and needs 49152 bytes. `data` is not const,
  // so read-only input needs a cast even though a run only reads it.
  OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo* info, void* data, std::size_t data_bytes,
                                               const std::int64_t* shape, std::size_t shape_len,
                                               ONNXTensorElementDataType type, OrtValue** out);  // 49
  // Writes an int, 1 for a tensor and 0 otherwise. Check it before the tensor-only calls on a
  // value whose kind is not known.
  OrtStatus* (*IsTensor)(const OrtValue* value, int* out);                               // 50
  // Gives a pointer into the value's own storage, valid only until the value is released. It
  // carries no type or length, so both must come from GetTensorTypeAndShape before the data is
  // read.
  OrtStatus* (*GetTensorMutableData)(OrtValue* value, void** out);                       // 51
  OrtSlot FillStringTensor;                                                              // 52
  OrtSlot GetStringTensorDataLength;                                                     // 53
  OrtSlot GetStringTensorContent;                                                        // 54
  // The result is borrowed from `type_info` and must not be released on its own; putting it into a
  // TensorInfoPtr would free it twice. For a value that is not a tensor the call succeeds and
  // writes null, so a null status alone does not prove there is something to read.
  OrtStatus* (*CastTypeInfoToTensorInfo)(const OrtTypeInfo* type_info,
                                         const OrtTensorTypeAndShapeInfo** out);         // 55
  OrtStatus* (*GetOnnxTypeFromTypeInfo)(const OrtTypeInfo* type_info, ONNXType* out);    // 56
  OrtSlot CreateTensorTypeAndShapeInfo;                                                  // 57
  OrtSlot SetTensorElementType;                                                          // 58
  OrtSlot SetDimensions;                                                                 // 59
  OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo* info, ONNXTensorElementDataType* out);  // 60
  // Call this first to size the buffer for GetDimensions. A scalar has 0 dimensions, which is a
  // valid shape and not an error.
  OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo* info, std::size_t* out);  // 61
  // Fills a caller-provided array of `count` entries. For a model input declared as [batch, 3,
  // 640, 640] the count is 4 and the values are -1, 3, 640, 640, so a negative entry must not be
  // multiplied into a size.
  OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo* info, std::int64_t* dims, std::size_t count);  // 62
  OrtSlot GetSymbolicDimensions;                                                         // 63
  // The product of the dimensions: 24 for [2, 3, 4], 1 for a scalar, and 0 as soon as one
  // dimension is 0. It counts elements, so reading float data takes four bytes for each.
  OrtStatus* (*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo* info, std::size_t* out);  // 64
  // Describes an actual value, so the dimensions after a run are concrete, unlike those in a
  // session's type info. The caller owns the result and releases it through slot 99.
  OrtStatus* (*GetTensorTypeAndShape)(const OrtValue* value, OrtTensorTypeAndShapeInfo** out);  // 65
  OrtSlot GetTypeInfo;                                                                   // 66
  OrtSlot GetValueType;                                                                  // 67
  OrtSlot CreateMemoryInfo;                                                              // 68
  // Describes where a buffer lives; slot 49 needs it to know that the wrapped data is in CPU
  // memory. Release it with ReleaseMemoryInfo.
  OrtStatus* (*CreateCpuMemoryInfo)(OrtAllocatorType type, OrtMemType mem_type, OrtMemoryInfo** out);  // 69
  OrtSlot CompareMemoryInfo;                                                             // 70
  OrtSlot MemoryInfoGetName;                                                             // 71
  OrtSlot MemoryInfoGetId;                                                               // 72
  OrtSlot MemoryInfoGetMemType;                                                          // 73
  OrtSlot MemoryInfoGetType;                                                             // 74
  OrtSlot AllocatorAlloc;                                                                // 75
  // Despite its OrtStatus* result this is a plain free; a non-null status still has to be released
  // like that of other calls.
  OrtStatus* (*AllocatorFree)(OrtAllocator* allocator, void* p);                         // 76
  OrtSlot AllocatorGetInfo;                                                              // 77
  // Returns the runtime's shared default allocator, which the caller does not own and must not
  // release.
  OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out);                      // 78
  OrtSlot AddFreeDimensionOverride;                                                      // 79
  OrtSlot GetValue;                                                                      // 80
  OrtSlot GetValueCount;                                                                 // 81
  OrtSlot CreateValue;                                                                   // 82
  OrtSlot CreateOpaqueValue;                                                             // 83
  OrtSlot GetOpaqueValue;                                                                // 84
  OrtSlot KernelInfoGetAttribute_float;                                                  // 85
  OrtSlot KernelInfoGetAttribute_int64;                                                  // 86
  OrtSlot KernelInfoGetAttribute_string;                                                 // 87
  OrtSlot KernelContext_GetInputCount;                                                   // 88
  OrtSlot KernelContext_GetOutputCount;                                                  // 89
  OrtSlot KernelContext_GetInput;                                                        // 90
  OrtSlot KernelContext_GetOutput;                                                       // 91
  // The Release slots return void and thus cannot report an error. This uniform signature is what
  // lets OrtRelease in ort.h take a slot as a template argument and build the unique_ptr aliases
  // from it. Sessions go before the environment they were created on.
  void (*ReleaseEnv)(OrtEnv* p);                                                         // 92
  void (*ReleaseStatus)(OrtStatus* p);                                                   // 93
  void (*ReleaseMemoryInfo)(OrtMemoryInfo* p);                                           // 94
  void (*ReleaseSession)(OrtSession* p);                                                 // 95
  void (*ReleaseValue)(OrtValue* p);                                                     // 96
  void (*ReleaseRunOptions)(OrtRunOptions* p);                                           // 97
  void (*ReleaseTypeInfo)(OrtTypeInfo* p);                                               // 98
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo* p);                   // 99
  void (*ReleaseSessionOptions)(OrtSessionOptions* p);                                   // 100
  OrtSlot ReleaseCustomOpDomain;                                                         // 101
  OrtSlot GetDenotationFromTypeInfo;                                                     // 102
  OrtSlot CastTypeInfoToMapTypeInfo;                                                     // 103
  OrtSlot CastTypeInfoToSequenceTypeInfo;                                                // 104
  OrtSlot GetMapKeyType;                                                                 // 105
  OrtSlot GetMapValueType;                                                               // 106
  OrtSlot GetSequenceElementType;                                                        // 107
  OrtSlot ReleaseMapTypeInfo;                                                            // 108
  OrtSlot ReleaseSequenceTypeInfo;                                                       // 109
  OrtSlot SessionEndProfiling;                                                           // 110
  OrtSlot SessionGetModelMetadata;                                                       // 111
  OrtSlot ModelMetadataGetProducerName;                                                  // 112
  OrtSlot ModelMetadataGetGraphName;                                                     // 113
  OrtSlot ModelMetadataGetDomain;                                                        // 114
  OrtSlot ModelMetadataGetDescription;                                                   // 115
  OrtSlot ModelMetadataLookupCustomMetadataMap;                                          // 116
  OrtSlot ModelMetadataGetVersion;                                                       // 117
  OrtSlot ReleaseModelMetadata;                                                          // 118
  OrtSlot CreateEnvWithGlobalThreadPools;                                                // 119
  // Makes a session run on the environment's global pools instead of starting its own threads.
  // Creating such a session fails if the environment was made without global pools.
  OrtStatus* (*DisablePerSessionThreads)(OrtSessionOptions* options);                    // 120
  // Pairs with ReleaseThreadingOptions. The setters at slots 147 to 149 have to run before the
  // environment is created from these options, as its pools are built then.
  OrtStatus* (*CreateThreadingOptions)(OrtThreadingOptions** out);                       // 121
  void (*ReleaseThreadingOptions)(OrtThreadingOptions* p);                               // 122
  OrtSlot ModelMetadataGetCustomMetadataMapKeys;                                         // 123
  OrtSlot AddFreeDimensionOverrideByName;                                                // 124
  OrtSlot GetAvailableProviders;                                                         // 125
  OrtSlot ReleaseAvailableProviders;                                                     // 126
  OrtSlot GetStringTensorElementLength;                                                  // 127
  OrtSlot GetStringTensorElement;                                                        // 128
  OrtSlot FillStringTensorElement;                                                       // 129
  // Sets options that have no slot of their own as string pairs, for instance the request to use
  // allocators registered on the environment. Values are text even for switches, so on is "1" and
  // not an integer.
  OrtStatus* (*AddSessionConfigEntry)(OrtSessionOptions* options, const char* key, const char* value);  // 130
  OrtSlot CreateAllocator;                                                               // 131
  OrtSlot ReleaseAllocator;                                                              // 132
  OrtSlot RunWithBinding;                                                                // 133
  OrtSlot CreateIoBinding;                                                               // 134
  OrtSlot ReleaseIoBinding;                                                              // 135
  OrtSlot BindInput;                                                                     // 136
  OrtSlot BindOutput;                                                                    // 137
  OrtSlot BindOutputToDevice;                                                            // 138
  OrtSlot GetBoundOutputNames;                                                           // 139
  OrtSlot GetBoundOutputValues;                                                          // 140
  OrtSlot ClearBoundInputs;                                                              // 141
  OrtSlot ClearBoundOutputs;                                                             // 142
  OrtSlot TensorAt;                                                                      // 143
  OrtSlot CreateAndRegisterAllocator;                                                    // 144
  OrtSlot SetLanguageProjection;                                                         // 145
  OrtSlot SessionGetProfilingStartTimeNs;                                                // 146
  // The calling thread counts as one: 4 means three pool threads plus the caller, and 1 means the
  // work stays on the caller.
  OrtStatus* (*SetGlobalIntraOpNumThreads)(OrtThreadingOptions* options, int threads);  // 147
  OrtStatus* (*SetGlobalInterOpNumThreads)(OrtThreadingOptions* options, int threads);  // 148
  // With 1, idle pool threads keep spinning for a while to pick up the next parallel section
  // quickly; with 0 they block and leave the CPU to other threads.
  OrtStatus* (*SetGlobalSpinControl)(OrtThreadingOptions* options, int allow_spinning);  // 149
  OrtSlot AddInitializer;                                                                // 150
  // Combines a log callback with global pools. The callback can be entered from several threads
  // and `logger_param` is passed back to it unchanged, so both must remain valid for as long as
  // the environment exists.
  OrtStatus* (*CreateEnvWithCustomLoggerAndGlobalThreadPools)(OrtLoggingFunction logging_function,
                                                           void* logger_param, OrtLoggingLevel level,
                                                           const char* log_id,
                                                           const OrtThreadingOptions* threading,
                                                           OrtEnv** out);  // 151
  OrtSlot SessionOptionsAppendExecutionProvider_CUDA;                                    // 152
  OrtSlot SessionOptionsAppendExecutionProvider_ROCM;                                    // 153
  OrtSlot SessionOptionsAppendExecutionProvider_OpenVINO;                                // 154
  OrtSlot SetGlobalDenormalAsZero;                                                       // 155
  OrtSlot CreateArenaCfg;                                                                // 156
  OrtSlot ReleaseArenaCfg;                                                               // 157
  OrtSlot ModelMetadataGetGraphDescription;                                              // 158
  OrtSlot SessionOptionsAppendExecutionProvider_TensorRT;                                // 159
  OrtSlot SetCurrentGpuDeviceId;                                                         // 160
  OrtSlot GetCurrentGpuDeviceId;                                                         // 161
  OrtSlot KernelInfoGetAttributeArray_float;                                             // 162
  OrtSlot KernelInfoGetAttributeArray_int64;                                             // 163
  OrtSlot CreateArenaCfgV2;                                                              // 164
  OrtSlot AddRunConfigEntry;                                                             // 165
  OrtSlot CreatePrepackedWeightsContainer;                                               // 166
  OrtSlot ReleasePrepackedWeightsContainer;                                              // 167
  OrtSlot CreateSessionWithPrepackedWeightsContainer;                                    // 168
  OrtSlot CreateSessionFromArrayWithPrepackedWeightsContainer;                           // 169
  OrtSlot SessionOptionsAppendExecutionProvider_TensorRT_V2;                             // 170
  OrtSlot CreateTensorRTProviderOptions;                                                 // 171
  OrtSlot UpdateTensorRTProviderOptions;                                                 // 172
  OrtSlot GetTensorRTProviderOptionsAsString;                                            // 173
  OrtSlot ReleaseTensorRTProviderOptions;                                                // 174
  OrtSlot EnableOrtCustomOps;                                                            // 175
  // Makes the allocator available to sessions on this environment, but only those whose options
  // ask for environment allocators use it. The runtime keeps using the allocator after this call
  // returns, so it must outlive the sessions that allocate from it.
  OrtStatus* (*RegisterAllocator)(OrtEnv* env, OrtAllocator* allocator);                 // 176
};

// The entry point into the library, obtained from the exported function that OrtGetApiBaseFn
// describes. GetApi returns null when the library is too old for the requested version, so its
// result must be checked before any slot is used. GetVersionString gives the library's release as
// text, a different number from the API version passed to GetApi.
struct OrtApiBase {
  const OrtApi* (*GetApi)(std::uint32_t version);
  const char* (*GetVersionString)();
};

using OrtGetApiBaseFn = const OrtApiBase* (*)();
using OrtAppendCpuProviderFn = OrtStatus* (*)(OrtSessionOptions* options, int use_arena);

}  // extern "C"

// Checks the position of a slot at compile time: with 8-byte pointers this one is at byte 800.
// Dropping one earlier placeholder would move it to 792 and stop the build. Two slots swapped
// before it, or a wrong parameter list, would still compile.
static_assert(offsetof(OrtApi, ReleaseSessionOptions) == 100 * sizeof(void*), "OrtApi slot layout");
// Narrows down a miscount: if the assertion for slot 100 holds and this one fails, the error lies
// between slots 101 and 130.
static_assert(offsetof(OrtApi, AddSessionConfigEntry) == 130 * sizeof(void*), "OrtApi slot layout");
static_assert(offsetof(OrtApi, SetGlobalSpinControl) == 149 * sizeof(void*), "OrtApi slot layout");
// Sits two slots after SetGlobalSpinControl, guarding the environment constructor that takes the
// options set by slots 147 to 149.
static_assert(offsetof(OrtApi, CreateEnvWithCustomLoggerAndGlobalThreadPools) == 151 * sizeof(void*),
              "OrtApi slot layout");
// Pins the last declared slot, at byte 1408 with 8-byte pointers, and so the length of the whole
// table. When a later slot is added, an assertion for it extends the check to the new end.
static_assert(offsetof(OrtApi, RegisterAllocator) == 176 * sizeof(void*), "OrtApi slot layout");
