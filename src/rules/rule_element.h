// A node of an activation rule's condition tree.
#pragma once

#include <memory>
#include <string>

namespace quon::rules {

class IWYRRuleElement {
  public:
    virtual ~IWYRRuleElement() = default;
    virtual bool Evaluate() = 0;
    // Takes ownership. Elements that take no children simply drop it.
    virtual void AddChild(std::unique_ptr<IWYRRuleElement> child) = 0;
    // Diagnostic description of the node and its subtree.
    virtual std::string ToString() = 0;
};

}  // namespace quon::rules
