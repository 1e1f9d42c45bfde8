#pragma once

#include <string>

/// Mouse events through XTest on an X connection of its own (the harness sends keys only). Coordinates are
/// screen pixels. Kept apart from the tests so that the X headers' macros never meet GoogleTest's names.
class klFakeMouse
{
public:
    explicit klFakeMouse(const std::string& displayName);
    ~klFakeMouse();
    klFakeMouse(const klFakeMouse&) = delete;
    klFakeMouse& operator=(const klFakeMouse&) = delete;

    bool isOpen() const { return m_display != nullptr; }

    void moveTo(int x, int y);

    /// X button 1 is the left button, 3 the right one.
    void button(unsigned int number, bool down);

private:
    void* m_display;
};
