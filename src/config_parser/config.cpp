/*
 * Stores one configuration block as a vector of entries in first-appearance order, plus an
 * optional map from key to vector position. Lookups, edits and line queries all go through one
 * position search, and path reads repeat it block by block. The map has to mirror the vector
 * exactly, so whatever adds or removes an entry updates both.
 */
#include "config_parser/config.hpp"

namespace kiv::config_parser {

Config::Config() = default;
Config::Config(const Config& other)
    : entries_(other.entries_),
      index_(other.index_ ? std::make_unique<Index>(*other.index_) : nullptr) {}
Config::Config(Config&&) noexcept = default;
Config& Config::operator=(const Config& other) {
    // The copy is complete before the old entries are released, so a copy that throws leaves this
    // block unchanged.
    if (this != &other) *this = Config(other);
    return *this;
}
Config& Config::operator=(Config&&) noexcept = default;
Config::~Config() = default;

bool Config::empty() const {
    return entries_.empty();
}
std::size_t Config::size() const {
    return entries_.size();
}
Config::const_iterator Config::begin() const {
    return entries_.begin();
}
Config::const_iterator Config::end() const {
    return entries_.end();
}

std::size_t Config::position(std::string_view key) const {
    // Once built, the index is the only thing consulted; a stale position in it would return
    // another key's value.
    if (index_) {
        const auto it = index_->find(key);
        return it == index_->end() ? entries_.size() : it->second;
    }
    std::size_t i = 0;
    while (i < entries_.size() && entries_[i].key != key)
        ++i;
    return i;
}

const Value* Config::Find(std::string_view key) const {
    const std::size_t i = position(key);
    return i == entries_.size() ? nullptr : &entries_[i].value;
}

// The pointer goes into the vector, so appending or erasing a key can invalidate it.
Value* Config::Find(std::string_view key) {
    const std::size_t i = position(key);
    return i == entries_.size() ? nullptr : &entries_[i].value;
}

void Config::Set(std::string key, Value value, int line) {
    if (Value* v = Find(key)) {
        *v = std::move(value);
        return;
    }
    if (index_) {
        index_->emplace(key, entries_.size());
    } else if (entries_.size() == kIndexFrom) {
        // Adding the 17th key lands here: the 16 stored keys get positions 0 to 15 and the new one
        // 16. The index then stays, even if erasures shrink the block.
        index_ = std::make_unique<Index>();
        for (std::size_t i = 0; i < entries_.size(); ++i)
            index_->emplace(entries_[i].key, i);
        index_->emplace(key, entries_.size());
    }
    // The key is moved only now because the index needed its own copy first.
    entries_.push_back(Entry{std::move(key), std::move(value), line});
}

int Config::Line(std::string_view key) const {
    const std::size_t i = position(key);
    return i == entries_.size() ? 0 : entries_[i].line;
}

bool Config::Erase(std::string_view key) {
    const std::size_t pos = position(key);
    if (pos == entries_.size()) return false;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
    if (index_) {
        index_->erase(index_->find(key));
        // Later entries moved down one slot: after erasing position 3, the key at 4 becomes 3.
        for (auto& [k, i] : *index_)
            if (i > pos) --i;
    }
    return true;
}

const Value* Config::Get(std::string_view path) const {
    const Config* block = this;
    for (;;) {
        const std::size_t colon = path.find(':');
        // For "daemon:gui_port" this looks up "daemon", then "gui_port" inside that block; without
        // a colon, substr takes the whole rest.
        const Value* v = block->Find(path.substr(0, colon));
        if (!v || colon == std::string_view::npos) return v;
        block = v->block();
        if (!block) return nullptr;
        path.remove_prefix(colon + 1);
    }
}

std::string Config::GetString(std::string_view path) const {
    const Value* v = Get(path);
    const std::string* s = v ? v->text() : nullptr;
    return s ? *s : std::string();
}

bool Config::GetBool(std::string_view path) const {
    return GetString(path) == "true";
}

Strings Config::GetStrings(std::string_view path) const {
    const Value* v = Get(path);
    if (!v) return {};
    if (const Strings* list = v->texts()) return *list;
    if (const std::string* s = v->text()) return {*s};
    return {};
}

bool operator==(const Config& a, const Config& b) {
    // Keys are unique within a block, so with equal sizes checking one direction is enough.
    if (a.size() != b.size()) return false;
    for (const auto& e : a) {
        const Value* other = b.Find(e.key);
        if (!other || !(e.value == *other)) return false;
    }
    return true;
}

} // namespace kiv::config_parser
