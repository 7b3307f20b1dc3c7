// AudioClass, AudioSegment, AudioResult, AudioEvent and AudioEventResult.
#include "py_result_object.h"

namespace zembrel::py {
namespace {

// ---- AudioClass ----

using AC = AudioClass;

// An entry with index 3 and no label starts "AudioClass(idx=3, label=None, p="; with the label dog
// it reads label='dog'. The label is inserted without escaping, so the text is meant for reading,
// not for parsing.
std::string audio_class_text(const AC& c) {
  const std::string label = c.label ? "'" + *c.label + "'" : "None";
  return "AudioClass(idx=" + std::to_string(c.class_idx) + ", label=" + label + ", p=" + fixed_text(c.probability, 4) +
         ")";
}

// A row holds name, getter, setter, doc and closure. The setter is null, which makes the attribute
// read-only in Python, and the all-null row ends the table. The type keeps pointers into this
// array, so it must have static lifetime.
PyGetSetDef kAudioClassGetSet[] = {
    {"class_idx", attr<AC, [](const AC& c) { return py_u32(c.class_idx); }>, nullptr, nullptr, nullptr},
    {"label", attr<AC, [](const AC& c) { return py_opt_text(c.label); }>, nullptr, nullptr, nullptr},
    {"probability", attr<AC, [](const AC& c) { return py_float(c.probability); }>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kAudioClassDoc[] = "A single class entry within an AudioSegment's top-K classification output.";

// Every template here must name the same data type as make_result uses for this class. The slots
// cast the object's memory to ResultObject<AC> unchecked, so a mismatch would compile and then
// read the wrong layout.
PyType_Slot kAudioClassSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc<AC>)},
    {Py_tp_repr, reinterpret_cast<void*>(repr_slot<AC, audio_class_text>)},
    {Py_tp_getset, kAudioClassGetSet},
    {Py_tp_doc, const_cast<char*>(kAudioClassDoc)},
    {0, nullptr},
};

// The text after the last dot becomes `__name__` and the rest `__module__`. Pickle refers to
// classes by these two, so the last part has to match the name in kClasses. The zero item size
// means that instances have a fixed size.
PyType_Spec kAudioClassSpec = {"zembrel_engine._zembrel_engine_core.AudioClass", sizeof(ResultObject<AC>), 0,
                               kResultFlags, kAudioClassSlots};

// ---- AudioSegment ----

using AS = AudioSegment;

// Lists the bounds and the confidence only; the classes are left to the attribute.
std::string audio_segment_text(const AS& s) {
  return "AudioSegment(start=" + fixed_text(s.start_time_s, 2) + "s, end=" + fixed_text(s.end_time_s, 2) +
         "s, confidence=" + fixed_text(s.confidence, 4) + ")";
}

// Floats are widened to double, so a stored 0.1f reads as 0.10000000149011612 in Python. `classes`
// copies the entries into a new list on every read: appending to it does not change the segment,
// and a loop should read it once and keep it. No entries give an empty list, not None.
PyGetSetDef kAudioSegmentGetSet[] = {
    {"start_time_s", attr<AS, [](const AS& s) { return py_float(s.start_time_s); }>, nullptr, nullptr, nullptr},
    {"end_time_s", attr<AS, [](const AS& s) { return py_float(s.end_time_s); }>, nullptr, nullptr, nullptr},
    {"confidence", attr<AS, [](const AS& s) { return py_float(s.confidence); }>, nullptr, nullptr, nullptr},
    {"classes", attr<AS, [](const AS& s) { return py_list(s.classes); }>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kAudioSegmentDoc[] = "A single detected audio segment.";

PyType_Slot kAudioSegmentSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc<AS>)},
    {Py_tp_repr, reinterpret_cast<void*>(repr_slot<AS, audio_segment_text>)},
    {Py_tp_getset, kAudioSegmentGetSet},
    {Py_tp_doc, const_cast<char*>(kAudioSegmentDoc)},
    {0, nullptr},
};

PyType_Spec kAudioSegmentSpec = {"zembrel_engine._zembrel_engine_core.AudioSegment", sizeof(ResultObject<AS>), 0,
                                 kResultFlags, kAudioSegmentSlots};

// ---- AudioResult ----

using AR = AudioResultData;

// The duration and the segment count come from the native record, while the model id and stride
// are the values handed to to_python.
std::string audio_result_text(const AR& d) {
  return "AudioResult(model_id='" + d.model_id + "', duration=" + fixed_text(d.record.duration_s, 2) +
         "s, stride=" + fixed_text(d.stride_s, 3) + "s, segments=" + std::to_string(d.record.segments.size()) + ")";
}

// Serves len() straight from the vector, without building Python objects. It also decides
// truthiness: a result with no segments is false, so `if result:` tests for segments and not for
// None.
Py_ssize_t audio_result_len(PyObject* self) noexcept {
  return static_cast<Py_ssize_t>(data_of<AR>(self).record.segments.size());
}

// `window_s` and `stride_s` sit beside the record, not in it. `path` is a str in all cases, so an
// empty one reads as '' and not None.
PyGetSetDef kAudioResultGetSet[] = {
    {"model_id", attr<AR, [](const AR& d) { return py_text(d.model_id); }>, nullptr, nullptr, nullptr},
    {"duration_s", attr<AR, [](const AR& d) { return py_float(d.record.duration_s); }>, nullptr, nullptr, nullptr},
    {"sample_rate", attr<AR, [](const AR& d) { return py_u32(d.record.sample_rate); }>, nullptr, nullptr, nullptr},
    {"window_s", attr<AR, [](const AR& d) { return py_float(d.window_s); }>, nullptr, nullptr, nullptr},
    {"stride_s", attr<AR, [](const AR& d) { return py_float(d.stride_s); }>, nullptr, nullptr, nullptr},
    {"processing_time_ms", attr<AR, [](const AR& d) { return py_float(d.record.processing_time_ms); }>, nullptr,
     nullptr, nullptr},
    {"segments", attr<AR, [](const AR& d) { return py_list(d.record.segments); }>, nullptr, nullptr, nullptr},
    path_getset<AR>(),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kAudioResultDoc[] = "Full audio detection output for a single audio file.";

// Only the length slot of the sequence protocol is filled: len(result) works, but indexing and
// iteration have to go through `segments`.
PyType_Slot kAudioResultSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc<AR>)},
    {Py_tp_repr, reinterpret_cast<void*>(repr_slot<AR, audio_result_text>)},
    {Py_tp_getset, kAudioResultGetSet},
    {Py_sq_length, reinterpret_cast<void*>(audio_result_len)},
    {Py_tp_doc, const_cast<char*>(kAudioResultDoc)},
    {0, nullptr},
};

PyType_Spec kAudioResultSpec = {"zembrel_engine._zembrel_engine_core.AudioResult", sizeof(ResultObject<AR>), 0,
                                kResultFlags, kAudioResultSlots};

// ---- AudioEvent ----

using AE = AudioEvent;

// Passes 4 as the precision for times, where a segment passes 2. The peak time and frequency are
// omitted from the text but remain readable as attributes.
std::string audio_event_text(const AE& e) {
  return "AudioEvent(start=" + fixed_text(e.start_time_s, 4) + "s, end=" + fixed_text(e.end_time_s, 4) +
         "s, low=" + fixed_text(e.low_freq_hz, 1) + "Hz, high=" + fixed_text(e.high_freq_hz, 1) +
         "Hz, confidence=" + fixed_text(e.confidence, 4) + ")";
}

// `classes` yields the same AudioClass objects as a segment does, through the same to_python
// overload.
PyGetSetDef kAudioEventGetSet[] = {
    {"start_time_s", attr<AE, [](const AE& e) { return py_float(e.start_time_s); }>, nullptr, nullptr, nullptr},
    {"end_time_s", attr<AE, [](const AE& e) { return py_float(e.end_time_s); }>, nullptr, nullptr, nullptr},
    {"low_freq_hz", attr<AE, [](const AE& e) { return py_float(e.low_freq_hz); }>, nullptr, nullptr, nullptr},
    {"high_freq_hz", attr<AE, [](const AE& e) { return py_float(e.high_freq_hz); }>, nullptr, nullptr, nullptr},
    {"peak_time_s", attr<AE, [](const AE& e) { return py_float(e.peak_time_s); }>, nullptr, nullptr, nullptr},
    {"peak_freq_hz", attr<AE, [](const AE& e) { return py_float(e.peak_freq_hz); }>, nullptr, nullptr, nullptr},
    {"confidence", attr<AE, [](const AE& e) { return py_float(e.confidence); }>, nullptr, nullptr, nullptr},
    {"classes", attr<AE, [](const AE& e) { return py_list(e.classes); }>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kAudioEventSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc<AE>)},
    {Py_tp_repr, reinterpret_cast<void*>(repr_slot<AE, audio_event_text>)},
    {Py_tp_getset, kAudioEventGetSet},
    {0, nullptr},
};

PyType_Spec kAudioEventSpec = {"zembrel_engine._zembrel_engine_core.AudioEvent", sizeof(ResultObject<AE>), 0,
                               kResultFlags, kAudioEventSlots};

// ---- AudioEventResult ----

using AER = AudioEventResultData;

// Both durations come from the record here, and the events appear only as a count.
std::string audio_event_result_text(const AER& d) {
  return "AudioEventResult(model_id='" + d.model_id + "', duration=" + fixed_text(d.record.duration_s, 2) +
         "s, analyzed=" + fixed_text(d.record.analyzed_duration_s, 2) +
         "s, events=" + std::to_string(d.record.events.size()) + ")";
}

// As with AudioResult, a result with no events has length 0 and is therefore false in a condition.
Py_ssize_t audio_event_result_len(PyObject* self) noexcept {
  return static_cast<Py_ssize_t>(data_of<AER>(self).record.events.size());
}

// The clip length and stride are part of this record, which is why the matching to_python takes no
// window or stride arguments.
PyGetSetDef kAudioEventResultGetSet[] = {
    {"model_id", attr<AER, [](const AER& d) { return py_text(d.model_id); }>, nullptr, nullptr, nullptr},
    {"duration_s", attr<AER, [](const AER& d) { return py_float(d.record.duration_s); }>, nullptr, nullptr, nullptr},
    {"analyzed_duration_s", attr<AER, [](const AER& d) { return py_float(d.record.analyzed_duration_s); }>, nullptr,
     nullptr, nullptr},
    {"sample_rate", attr<AER, [](const AER& d) { return py_u32(d.record.sample_rate); }>, nullptr, nullptr, nullptr},
    {"clip_duration_s", attr<AER, [](const AER& d) { return py_float(d.record.clip_duration_s); }>, nullptr, nullptr,
     nullptr},
    {"clip_stride_s", attr<AER, [](const AER& d) { return py_float(d.record.clip_stride_s); }>, nullptr, nullptr,
     nullptr},
    {"processing_time_ms", attr<AER, [](const AER& d) { return py_float(d.record.processing_time_ms); }>, nullptr,
     nullptr, nullptr},
    {"events", attr<AER, [](const AER& d) { return py_list(d.record.events); }>, nullptr, nullptr, nullptr},
    path_getset<AER>(),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kAudioEventResultSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc<AER>)},
    {Py_tp_repr, reinterpret_cast<void*>(repr_slot<AER, audio_event_result_text>)},
    {Py_tp_getset, kAudioEventResultGetSet},
    {Py_sq_length, reinterpret_cast<void*>(audio_event_result_len)},
    {0, nullptr},
};

PyType_Spec kAudioEventResultSpec = {"zembrel_engine._zembrel_engine_core.AudioEventResult",
                                     sizeof(ResultObject<AER>), 0, kResultFlags, kAudioEventResultSlots};

}  // namespace

// The specs have internal linkage, so kClasses reaches them through these accessors. The reference
// is mutable, but registration adds the pickling methods to a copy.
PyType_Spec& audio_class_spec() noexcept { return kAudioClassSpec; }
PyType_Spec& audio_segment_spec() noexcept { return kAudioSegmentSpec; }
PyType_Spec& audio_result_spec() noexcept { return kAudioResultSpec; }
PyType_Spec& audio_event_spec() noexcept { return kAudioEventSpec; }
PyType_Spec& audio_event_result_spec() noexcept { return kAudioEventResultSpec; }

// Takes the record by value and moves it into the new object, so a caller keeping its own passes a
// copy, as py_list does. The enum value and the record type must belong together; make_result does
// not compare them.
PyObject* to_python(AudioClass audio_class) noexcept {
  return make_result(ResultClass::AudioClass, std::move(audio_class));
}

PyObject* to_python(AudioSegment segment) noexcept {
  return make_result(ResultClass::AudioSegment, std::move(segment));
}

PyObject* to_python(AudioDetectResult result, std::string_view model_id, float window_s, float stride_s,
                    std::string_view path) noexcept {
  // Copying the two views into strings can throw, and this function is noexcept, so the work runs
  // inside guarded. The caller's buffers need not outlive the call.
  return guarded([&] {
    // The braces fill AudioResultData by position. Window and stride are both floats, so swapping
    // them would compile and silently exchange the two attributes.
    return make_result(ResultClass::AudioResult, AudioResultData{std::move(result), std::string(model_id), window_s,
                                                                 stride_s, std::string(path)});
  });
}

// Needs no guarded wrapper: the event is only moved, and make_result handles its own allocation
// failure.
PyObject* to_python(AudioEvent event) noexcept { return make_result(ResultClass::AudioEvent, std::move(event)); }

PyObject* to_python(AudioEventResult result, std::string_view model_id, std::string_view path) noexcept {
  return guarded([&] {
    // Filled by position too: record, model id, path. The last two are both strings, so their
    // order matters.
    return make_result(ResultClass::AudioEventResult,
                       AudioEventResultData{std::move(result), std::string(model_id), std::string(path)});
  });
}

}  // namespace zembrel::py
