#pragma once
// What a test window has received, in order, counted and picked out by one field (the
// message, an event code), with a bounded wait for a count that keeps the event loop running.
#include "tests/support/spin_until.h"

#include <type_traits>
#include <utility>
#include <vector>

template <class Entry, auto Key>
class Recorded : public std::vector<Entry> {
public:
    using KeyType = std::remove_cvref_t<decltype(std::declval<const Entry&>().*Key)>;

    int count(const KeyType& key) const
    {
        int n = 0;
        for (const Entry& e : *this)
            n += e.*Key == key;
        return n;
    }
    std::vector<Entry> of(const KeyType& key) const
    {
        std::vector<Entry> out;
        for (const Entry& e : *this)
            if (e.*Key == key)
                out.push_back(e);
        return out;
    }
    // The first entry with key, or null.
    const Entry* find(const KeyType& key) const
    {
        for (const Entry& e : *this)
            if (e.*Key == key)
                return &e;
        return nullptr;
    }
    bool waitFor(const KeyType& key, int n, int timeoutMs)
    {
        return spinUntil([&] { return count(key) >= n; }, timeoutMs);
    }
};
