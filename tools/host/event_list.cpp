/*
 * Stores CLAP events of varying size back to back in one word buffer, with a second list of start
 * offsets that gives their time order. Pushing appends the bytes and sorts only the offset;
 * reading goes through the offsets, and the plug-in reads the same way through two callbacks. A
 * push may move the buffer, so event pointers obtained earlier must not be kept across it.
 */
#include "tools/host/event_list.h"

#include <cstring>

namespace qor::host {

namespace {

// Rounds up to whole 8-byte words, so each event starts on a word boundary: 20 bytes take 3 words.
std::size_t words_for(std::size_t bytes) { return (bytes + 7) / 8; }

std::uint32_t time_of(const EventList& list, std::size_t index) {
    return event_at(list, index)->time;
}

std::uint32_t CLAP_ABI input_size(const clap_input_events_t* events) noexcept {
    return static_cast<std::uint32_t>(event_count(*static_cast<const EventList*>(events->ctx)));
}

const clap_event_header_t* CLAP_ABI input_get(const clap_input_events_t* events, std::uint32_t index) noexcept {
    const auto& list = *static_cast<const EventList*>(events->ctx);
    return index < event_count(list) ? event_at(list, index) : nullptr;
}

}  // namespace

// The extra word per event covers rounding: three 20-byte events need 9 words, while 60 bytes
// alone would give 8.
void reserve_events(EventList& list, std::size_t events, std::size_t bytes) {
    list.words.reserve(words_for(bytes) + events);
    list.starts.reserve(events);
}

void clear_events(EventList& list) {
    list.words.clear();
    list.starts.clear();
}

// Returns false, leaving the list unchanged, when the size cannot hold even a header.
bool push_event(EventList& list, const clap_event_header_t& event) {
    if (event.size < sizeof(clap_event_header_t)) return false;
    std::size_t start = list.words.size();
    list.words.resize(start + words_for(event.size));
    // Copies the whole event, not just its header, so `event` must be the start of `size` readable
    // bytes.
    std::memcpy(list.words.data() + start, &event, event.size);

    // Insert after every event that is not later, so the list stays in time order.
    std::size_t at = list.starts.size();
    list.starts.push_back(static_cast<std::uint32_t>(start));
    // The strict comparison keeps events of equal time in push order. Pushing time 5 into 0, 10,
    // 10 shifts both tens and lands at index 1.
    while (at > 0 && time_of(list, at - 1) > event.time) {
        list.starts[at] = list.starts[at - 1];
        --at;
    }
    list.starts[at] = static_cast<std::uint32_t>(start);
    return true;
}

void push_param_mod(EventList& list, clap_id param_id, double amount, std::uint32_t time) {
    clap_event_param_mod_t event{};
    event.header.size = sizeof(event);
    event.header.time = time;
    event.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
    event.header.type = CLAP_EVENT_PARAM_MOD;
    event.header.flags = 0;
    event.param_id = param_id;
    event.cookie = nullptr;
    // In CLAP, -1 is a wildcard: the event addresses no particular note, port, channel or key.
    event.note_id = -1;
    event.port_index = -1;
    event.channel = -1;
    event.key = -1;
    event.amount = amount;
    push_event(list, event.header);
}

void push_param_value(EventList& list, clap_id param_id, double plain_value, std::uint32_t time) {
    clap_event_param_value_t event{};
    event.header.size = sizeof(event);
    event.header.time = time;
    event.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
    event.header.type = CLAP_EVENT_PARAM_VALUE;
    event.header.flags = 0;
    event.param_id = param_id;
    event.cookie = nullptr;
    event.note_id = -1;
    event.port_index = -1;
    event.channel = -1;
    event.key = -1;
    event.value = plain_value;
    push_event(list, event.header);
}

std::size_t event_count(const EventList& list) { return list.starts.size(); }

// No bounds check: `index` must be below event_count.
const clap_event_header_t* event_at(const EventList& list, std::size_t index) {
    return reinterpret_cast<const clap_event_header_t*>(list.words.data() + list.starts[index]);
}

const clap_event_param_value_t* param_value_at(const EventList& list, std::size_t index) {
    const clap_event_header_t* event = event_at(list, index);
    if (event->space_id != CLAP_CORE_EVENT_SPACE_ID || event->type != CLAP_EVENT_PARAM_VALUE ||
        event->size < sizeof(clap_event_param_value_t))
        return nullptr;
    return reinterpret_cast<const clap_event_param_value_t*>(event);
}

// The result points at `list`, which must outlive it; the callbacks only read, so casting away
// const changes nothing.
clap_input_events_t input_events_of(const EventList& list) {
    return clap_input_events_t{const_cast<EventList*>(&list), input_size, input_get};
}

}  // namespace qor::host
