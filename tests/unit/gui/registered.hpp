// Workers put into the registry for one test and taken out again when it ends.
#pragma once

#include <string>
#include <vector>

#include "workers/registry.hpp"

namespace kiv::guitest {

struct Registered {
    std::vector<workers::WorkerPtr> list;
    workers::WorkerPtr add(std::string name, std::string id) {
        auto w = std::make_shared<workers::Worker>();
        w->Edit()->Name = std::move(name);
        w->ID = std::move(id);
        workers::RegisterWorker(w);
        list.push_back(w);
        return w;
    }
    ~Registered() {
        for (auto& w : list)
            workers::UnregisterWorker(w);
    }
};

} // namespace kiv::guitest
