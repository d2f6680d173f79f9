// A small Prometheus metric registry: integer gauges, counters, counter vectors with one
// label, and the text exposition format 0.0.4.
//
// Updates are single relaxed atomic operations with no lock; only creating a family or
// the first selection of a label value takes a short lock. Every metric lives as long as
// its registry, so references handed out stay valid.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tarnwheel::prometheus {

// Each metric value sits on its own cache line, so threads updating different metrics
// never contend for one line.
inline constexpr std::size_t cache_line = 64;

class alignas(cache_line) Gauge {
public:
    void inc() noexcept { value_.fetch_add(1, std::memory_order_relaxed); }
    void dec() noexcept { value_.fetch_sub(1, std::memory_order_relaxed); }
    void set(std::int64_t value) noexcept { value_.store(value, std::memory_order_relaxed); }
    std::int64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> value_{0};
};

class alignas(cache_line) Counter {
public:
    void inc() noexcept { value_.fetch_add(1, std::memory_order_relaxed); }
    void add(std::uint64_t amount) noexcept { value_.fetch_add(amount, std::memory_order_relaxed); }
    std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

// Counters told apart by the value of one label. A child exists from the first time its
// label value is selected; callers on a hot path select once and keep the reference.
class CounterVec {
public:
    explicit CounterVec(std::string label_name) : label_name_(std::move(label_name)) {}

    Counter& with_label_value(std::string_view value);

    const std::string& label_name() const noexcept { return label_name_; }

    // Calls visit(label_value, counter) for every child, in label-value order.
    template <class Visit>
    void for_each(Visit visit) const {
        std::lock_guard lock(mutex_);
        for (const auto& [value, counter] : children_) visit(value, counter);
    }

private:
    std::string label_name_;
    mutable std::mutex mutex_;
    std::map<std::string, Counter, std::less<>> children_;  // nodes never move
};

class Registry {
public:
    Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // The process-wide registry: created on first use (safe when several threads get
    // there at once) and never destroyed, so threads still updating metrics while the
    // process exits never touch a dead object.
    static Registry& global();

    // Create and register a family. An invalid metric or label name throws
    // std::invalid_argument and a name already registered throws std::logic_error:
    // names are fixed in the program, so either is a programming error.
    Gauge& gauge(std::string name, std::string help);
    Counter& counter(std::string name, std::string help);
    CounterVec& counter_vec(std::string name, std::string help, std::string label_name);

    // The text exposition (format 0.0.4) of every registered family, by name. A counter
    // vector with no label value selected yet is left out.
    std::string encode() const;

private:
    struct Family {
        template <class Metric, class... Args>
        Family(std::string help, std::in_place_type_t<Metric> kind, Args&&... args)
            : help(std::move(help)), metric(kind, std::forward<Args>(args)...) {}

        std::string help;
        std::variant<Gauge, Counter, CounterVec> metric;
    };

    template <class Metric, class... Args>
    Metric& add_family(std::string name, std::string help, Args&&... args);

    mutable std::mutex mutex_;
    std::map<std::string, Family, std::less<>> families_;  // nodes never move
};

}  // namespace tarnwheel::prometheus
