#pragma once
// A copyable, type-erased value carried by events and media notices.

#include <typeinfo>
#include <utility>

namespace vlq {

// Holds one value of any copyable type. The value is read back only under its
// exact type: any other type throws std::bad_cast, so a sender and a reader
// that disagree fail loudly instead of reinterpreting bytes.
class any {
 public:
  class placeholder {
   public:
    virtual ~placeholder() = default;
    virtual placeholder* clone() const = 0;
    virtual const std::type_info& type() const = 0;
  };

  template <typename T>
  class holder : public placeholder {
   public:
    explicit holder(const T& value) : held(value) {}
    placeholder* clone() const override { return new holder(held); }
    const std::type_info& type() const override { return typeid(T); }
    T held;
  };

  any() = default;
  template <typename T>
  any(const T& value) : content_(new holder<T>(value)) {}  // NOLINT: implicit like std::any
  any(const any& other) : content_(other.content_ ? other.content_->clone() : nullptr) {}
  any(any&& other) noexcept : content_(other.content_) { other.content_ = nullptr; }
  ~any() { delete content_; }

  any& operator=(any other) noexcept {
    std::swap(content_, other.content_);
    return *this;
  }

  bool empty() const { return content_ == nullptr; }
  const std::type_info& type() const { return content_ ? content_->type() : typeid(void); }

  // The held value as T; std::bad_cast unless T is exactly the held type.
  template <typename T>
  const T& as() const {
    if (type() != typeid(T)) throw std::bad_cast();
    return static_cast<holder<T>*>(content_)->held;
  }

 private:
  placeholder* content_ = nullptr;
};

// Free form of any::as, in the style of std::any_cast.
template <typename T>
T any_cast(const any& value) {
  return value.as<T>();
}

}  // namespace vlq
