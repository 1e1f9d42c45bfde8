#pragma once

#include "collision/world/klCollisionAlgorithm.h"

/// Common base of the contact-generating algorithms; adds nothing to klCollisionAlgorithm.
class klActivatingCollisionAlgorithm : public klCollisionAlgorithm
{
public:
    klActivatingCollisionAlgorithm(const klCollisionAlgorithmSetup& setup, klCollisionObject* object0,
                                   klCollisionObject* object1)
        : klCollisionAlgorithm(setup)
    {
        (void)object0;
        (void)object1;
    }
};
