#pragma once

#include "collision/world/klActivatingCollisionAlgorithm.h"
#include "collision/world/klCollisionAlgorithmCreateFunc.h"
#include "math/klArray.h"

class klCollisionObject;
class klContactManifold;
class klManifoldResult;
struct klDispatcherInfo;

/// Contacts of a compound object with any other object: one child algorithm per child shape, run for
/// the children whose boxes overlap the other object (found through the compound's child tree when it has
/// one), and dropped again when a child's box stops overlapping. Child algorithms persist between passes
/// so that their manifolds keep their points, until the compound's revision changes.
class klCompoundCollisionAlgorithm : public klActivatingCollisionAlgorithm
{
public:
    /// swapped: the compound object is the second one.
    klCompoundCollisionAlgorithm(const klCollisionAlgorithmSetup& setup, klCollisionObject* object0,
                                 klCollisionObject* object1, bool swapped);

    ~klCompoundCollisionAlgorithm() override;

    klCompoundCollisionAlgorithm(const klCompoundCollisionAlgorithm&) = delete;
    klCompoundCollisionAlgorithm& operator=(const klCompoundCollisionAlgorithm&) = delete;

    void generateContacts(klCollisionObject* object0, klCollisionObject* object1,
                          const klDispatcherInfo& dispatchInfo, klManifoldResult* resultOut) override;

    /// The smallest time of impact of the existing child algorithms, each run with its child in place.
    float calculateTimeOfImpact(klCollisionObject* object0, klCollisionObject* object1,
                                const klDispatcherInfo& dispatchInfo, klManifoldResult* resultOut) override;

    void collectManifolds(klManifoldArray& manifolds) override;

    /// Number of child entries that hold an algorithm.
    int getLiveChildAlgorithmCount() const;

    struct CreateFunc : public klCollisionAlgorithmCreateFunc
    {
        klCollisionAlgorithm* createAlgorithm(const klCollisionAlgorithmSetup& setup,
                                              klCollisionObject* objectA,
                                              klCollisionObject* objectB) override;
    };

private:
    void buildChildAlgorithms(klCollisionObject* object0, klCollisionObject* object1);
    void destroyChildAlgorithms();
    void destroyChildAlgorithm(int index);

    klArray<klCollisionAlgorithm*> m_childAlgorithms;
    bool m_isSwapped;
    klContactManifold* m_sharedManifold;
    int m_childRevision;
    /// The child manifolds of one refresh, kept so that passes after the first allocate nothing.
    klManifoldArray m_manifoldScratch;
};
