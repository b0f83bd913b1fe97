// CLAP events as a host hands them to a plug-in: whole events copied into one buffer and kept
// in time order (events with equal times in the order they were pushed). Reserve once at
// activation; pushing within the reserved room allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "framework/clap/events.h"

namespace qor::host {

struct EventList {
    std::vector<std::uint64_t> words;  // event bytes; every event starts on an 8-byte boundary
    std::vector<std::uint32_t> starts; // word index of each event, in time order
};

void reserve_events(EventList& list, std::size_t events, std::size_t bytes);
void clear_events(EventList& list);

// Copies `event.size` bytes of the event (any type and space); false when the size is smaller
// than the header.
bool push_event(EventList& list, const clap_event_header_t& event);

// A global CLAP_EVENT_PARAM_VALUE event (all note fields -1) at sample offset `time`.
void push_param_value(EventList& list, clap_id param_id, double plain_value, std::uint32_t time);
// A global CLAP_EVENT_PARAM_MOD event: an offset of `amount` in plain units.
void push_param_mod(EventList& list, clap_id param_id, double amount, std::uint32_t time);

std::size_t event_count(const EventList& list);
const clap_event_header_t* event_at(const EventList& list, std::size_t index);

// The event at `index` as a core-space parameter value event, or null when it is another kind.
const clap_event_param_value_t* param_value_at(const EventList& list, std::size_t index);

// The list seen through the CLAP input interface; valid while `list` lives and is unchanged.
clap_input_events_t input_events_of(const EventList& list);

}  // namespace qor::host
