/*
 * Three constant tables refer to each other by name and position: a record names its type and its
 * run of fields, and each field names a type whose size is found by text search. The constexpr
 * functions follow these links to work out sizes and byte offsets for either pointer width, adding
 * up field sizes with no alignment gaps. klSchemaIsConsistent checks the tables against each
 * other, and the two macros at the end compare a C++ struct's sizeof and offsetof with the
 * computed values. A change to one table therefore usually needs matching changes in the others.
 */
#pragma once

#include <cstddef>

/// The one description of every snapshot record: the type list with its sizes for 4- and 8-byte pointers,
/// and each record's fields in order. The schema blocks embedded in snapshots are generated from these
/// tables (klBuildSchemaBlock), and the record structs are checked against them at compile time.

/// A type of the schema with its size in builds with 4-byte and with 8-byte pointers.
struct klSchemaType
{
    // Lookup key, compared character by character, so fields and records must spell it exactly the
    // same way. It must also be unique: klSchemaTypeIndex returns the first match and would not
    // reach a second entry.
    const char* m_name;
    // In bytes. void and klRigidBodyData have 0 in both size columns; the tables use them only
    // behind a pointer, where the size of the target is not read.
    int m_size4;
    // Differs from m_size4 only where a record holds pointers, directly or in a nested record:
    // klMeshPartData has five pointers and two ints, so 5 * 4 + 8 = 28 against 5 * 8 + 8 = 48. The
    // entries long and ulong stay at 4 in both columns, even on platforms where the C++ long has 8
    // bytes.
    int m_size8;
};

/// One record field: its type name and its field name as the schema spells it ("*" pointer, "[n]" array).
struct klSchemaField
{
    // For a pointer field this is the type pointed to; the star is written in m_name, not here. It
    // has to be a known type even then, because klSchemaIsConsistent looks up every field type.
    const char* m_type;
    // The prefix and suffix are part of the layout: klSchemaFieldSize reads the size from them,
    // and klSchemaBaseNameEqual skips them to compare with the plain C++ member name.
    const char* m_name;
};

/// One record: its type name and its run of fields in KL_SCHEMA_FIELDS.
struct klSchemaRecord
{
    // Must also be an entry of KL_SCHEMA_TYPES, which holds the sizes that the fields have to add
    // up to.
    const char* m_type;
    // Equals the sum of the field counts of all records before this one. Adding a field to a
    // record therefore raises m_firstField of every later record by one.
    int m_firstField;
    // At least 1, since klSchemaIsConsistent rejects an empty run.
    int m_fieldCount;
};

/// Number of leading basic types (char ... void) that are not records.
constexpr int KL_SCHEMA_BASIC_TYPE_COUNT = 10;

// Types in order of first appearance: the basic types, then record by record the record's own type followed
// by the types of its fields.
// clang-format off
constexpr klSchemaType KL_SCHEMA_TYPES[] = {
    {"char", 1, 1},
    {"uchar", 1, 1},
    {"short", 2, 2},
    {"ushort", 2, 2},
    {"int", 4, 4},
    {"long", 4, 4},
    {"ulong", 4, 4},
    {"float", 4, 4},
    {"double", 8, 8},
    {"void", 0, 0},
    {"PointerArray", 12, 16},
    {"klPhysicsSystem", 36, 48},
    {"ListBase", 8, 16},
    {"klVector3FloatData", 16, 16},
    {"klVector3DoubleData", 32, 32},
    {"klMatrix3x3FloatData", 48, 48},
    {"klMatrix3x3DoubleData", 96, 96},
    {"klTransformFloatData", 64, 64},
    {"klTransformDoubleData", 128, 128},
    {"klBvhSubtreeInfoData", 20, 20},
    {"klOptimizedBvhNodeFloatData", 48, 48},
    {"klOptimizedBvhNodeDoubleData", 80, 80},
    {"klQuantizedBvhNodeData", 16, 16},
    {"klQuantizedBvhFloatData", 84, 96},
    {"klQuantizedBvhDoubleData", 132, 144},
    {"klCollisionShapeData", 12, 16},
    {"klStaticPlaneShapeData", 52, 56},
    {"klConvexInternalShapeData", 52, 56},
    {"klPositionAndRadius", 20, 20},
    {"klMultiSphereShapeData", 64, 72},
    {"klIntIndexData", 4, 4},
    {"klShortIntIndexData", 4, 4},
    {"klShortIntIndexTripletData", 8, 8},
    {"klMeshPartData", 28, 48},
    {"klStridingMeshInterfaceData", 28, 32},
    {"klTriangleMeshShapeData", 60, 80},
    {"klTriangleInfoMapData", 56, 72},
    {"klCompoundShapeChildData", 76, 80},
    {"klCompoundShapeData", 24, 32},
    {"klCylinderShapeData", 60, 64},
    {"klCapsuleShapeData", 60, 64},
    {"klTriangleInfoData", 16, 16},
    {"klGImpactMeshShapeData", 64, 72},
    {"klConvexHullShapeData", 68, 80},
    {"klCollisionObjectDoubleData", 456, 472},
    {"klCollisionObjectFloatData", 248, 264},
    {"klRigidBodyFloatData", 480, 496},
    {"klRigidBodyDoubleData", 920, 936},
    {"klConstraintInfo1", 8, 8},
    {"klTypedConstraintData", 44, 56},
    {"klRigidBodyData", 0, 0},
    {"klPoint2PointConstraintFloatData", 76, 88},
    {"klPoint2PointConstraintDoubleData", 108, 120},
    {"klHingeConstraintDoubleData", 340, 352},
    {"klHingeConstraintFloatData", 212, 224},
    {"klConeTwistConstraintData", 204, 216},
    {"klGeneric6DofConstraintData", 244, 256},
    {"klSliderConstraintData", 196, 208},
};

// The order inside a run is the memory order. Padding is listed as ordinary fields because sizes
// and offsets are plain sums: klStaticPlaneShapeData with 8-byte pointers is 16 + 16 + 16 + 4 + 4
// = 56. Without m_pad the sum would be 52, while a compiler rounds the struct up to 56 to keep its
// pointer aligned, and the size check would fail.
constexpr klSchemaField KL_SCHEMA_FIELDS[] = {
    // PointerArray
    {"int", "m_size"},
    {"int", "m_capacity"},
    {"void", "*m_data"},
    // klPhysicsSystem
    {"PointerArray", "m_collisionShapes"},
    {"PointerArray", "m_collisionObjects"},
    {"PointerArray", "m_constraints"},
    // ListBase
    {"void", "*first"},
    {"void", "*last"},
    // klVector3FloatData
    {"float", "m_floats[4]"},
    // klVector3DoubleData
    {"double", "m_floats[4]"},
    // klMatrix3x3FloatData
    {"klVector3FloatData", "m_el[3]"},
    // klMatrix3x3DoubleData
    {"klVector3DoubleData", "m_el[3]"},
    // klTransformFloatData
    {"klMatrix3x3FloatData", "m_basis"},
    {"klVector3FloatData", "m_origin"},
    // klTransformDoubleData
    {"klMatrix3x3DoubleData", "m_basis"},
    {"klVector3DoubleData", "m_origin"},
    // klBvhSubtreeInfoData
    {"int", "m_rootNodeIndex"},
    {"int", "m_subtreeSize"},
    {"short", "m_quantizedAabbMin[3]"},
    {"short", "m_quantizedAabbMax[3]"},
    // klOptimizedBvhNodeFloatData
    {"klVector3FloatData", "m_aabbMinOrg"},
    {"klVector3FloatData", "m_aabbMaxOrg"},
    {"int", "m_escapeIndex"},
    {"int", "m_subPart"},
    {"int", "m_triangleIndex"},
    {"char", "m_pad[4]"},
    // klOptimizedBvhNodeDoubleData
    {"klVector3DoubleData", "m_aabbMinOrg"},
    {"klVector3DoubleData", "m_aabbMaxOrg"},
    {"int", "m_escapeIndex"},
    {"int", "m_subPart"},
    {"int", "m_triangleIndex"},
    {"char", "m_pad[4]"},
    // klQuantizedBvhNodeData
    {"short", "m_quantizedAabbMin[3]"},
    {"short", "m_quantizedAabbMax[3]"},
    {"int", "m_escapeIndexOrTriangleIndex"},
    // klQuantizedBvhFloatData
    {"klVector3FloatData", "m_bvhAabbMin"},
    {"klVector3FloatData", "m_bvhAabbMax"},
    {"klVector3FloatData", "m_bvhQuantization"},
    {"int", "m_curNodeIndex"},
    {"int", "m_useQuantization"},
    {"int", "m_numContiguousLeafNodes"},
    {"int", "m_numQuantizedContiguousNodes"},
    {"klOptimizedBvhNodeFloatData", "*m_contiguousNodesPtr"},
    {"klQuantizedBvhNodeData", "*m_quantizedContiguousNodesPtr"},
    {"klBvhSubtreeInfoData", "*m_subTreeInfoPtr"},
    {"int", "m_traversalMode"},
    {"int", "m_numSubtreeHeaders"},
    // klQuantizedBvhDoubleData
    {"klVector3DoubleData", "m_bvhAabbMin"},
    {"klVector3DoubleData", "m_bvhAabbMax"},
    {"klVector3DoubleData", "m_bvhQuantization"},
    {"int", "m_curNodeIndex"},
    {"int", "m_useQuantization"},
    {"int", "m_numContiguousLeafNodes"},
    {"int", "m_numQuantizedContiguousNodes"},
    {"klOptimizedBvhNodeDoubleData", "*m_contiguousNodesPtr"},
    {"klQuantizedBvhNodeData", "*m_quantizedContiguousNodesPtr"},
    {"int", "m_traversalMode"},
    {"int", "m_numSubtreeHeaders"},
    {"klBvhSubtreeInfoData", "*m_subTreeInfoPtr"},
    // klCollisionShapeData
    {"char", "*m_name"},
    {"int", "m_shapeType"},
    {"char", "m_padding[4]"},
    // klStaticPlaneShapeData
    {"klCollisionShapeData", "m_collisionShapeData"},
    {"klVector3FloatData", "m_localScaling"},
    {"klVector3FloatData", "m_planeNormal"},
    {"float", "m_planeConstant"},
    {"char", "m_pad[4]"},
    // klConvexInternalShapeData
    {"klCollisionShapeData", "m_collisionShapeData"},
    {"klVector3FloatData", "m_localScaling"},
    {"klVector3FloatData", "m_implicitShapeDimensions"},
    {"float", "m_collisionMargin"},
    {"int", "m_padding"},
    // klPositionAndRadius
    {"klVector3FloatData", "m_pos"},
    {"float", "m_radius"},
    // klMultiSphereShapeData
    {"klConvexInternalShapeData", "m_convexInternalShapeData"},
    {"klPositionAndRadius", "*m_localPositionArrayPtr"},
    {"int", "m_localPositionArraySize"},
    {"char", "m_padding[4]"},
    // klIntIndexData
    {"int", "m_value"},
    // klShortIntIndexData
    {"short", "m_value"},
    {"char", "m_pad[2]"},
    // klShortIntIndexTripletData
    {"short", "m_values[3]"},
    {"char", "m_pad[2]"},
    // klMeshPartData
    {"klVector3FloatData", "*m_vertices3f"},
    {"klVector3DoubleData", "*m_vertices3d"},
    {"klIntIndexData", "*m_indices32"},
    {"klShortIntIndexTripletData", "*m_3indices16"},
    {"klShortIntIndexData", "*m_indices16"},
    {"int", "m_numTriangles"},
    {"int", "m_numVertices"},
    // klStridingMeshInterfaceData
    {"klMeshPartData", "*m_meshPartsPtr"},
    {"klVector3FloatData", "m_scaling"},
    {"int", "m_numMeshParts"},
    {"char", "m_padding[4]"},
    // klTriangleMeshShapeData
    {"klCollisionShapeData", "m_collisionShapeData"},
    {"klStridingMeshInterfaceData", "m_meshInterface"},
    {"klQuantizedBvhFloatData", "*m_quantizedFloatBvh"},
    {"klQuantizedBvhDoubleData", "*m_quantizedDoubleBvh"},
    {"klTriangleInfoMapData", "*m_triangleInfoMap"},
    {"float", "m_collisionMargin"},
    {"char", "m_pad3[4]"},
    // klCompoundShapeChildData
    {"klTransformFloatData", "m_transform"},
    {"klCollisionShapeData", "*m_childShape"},
    {"int", "m_childShapeType"},
    {"float", "m_childMargin"},
    // klCompoundShapeData
    {"klCollisionShapeData", "m_collisionShapeData"},
    {"klCompoundShapeChildData", "*m_childShapePtr"},
    {"int", "m_numChildShapes"},
    {"float", "m_collisionMargin"},
    // klCylinderShapeData
    {"klConvexInternalShapeData", "m_convexInternalShapeData"},
    {"int", "m_upAxis"},
    {"char", "m_padding[4]"},
    // klCapsuleShapeData
    {"klConvexInternalShapeData", "m_convexInternalShapeData"},
    {"int", "m_upAxis"},
    {"char", "m_padding[4]"},
    // klTriangleInfoData
    {"int", "m_flags"},
    {"float", "m_edgeV0V1Angle"},
    {"float", "m_edgeV1V2Angle"},
    {"float", "m_edgeV2V0Angle"},
    // klTriangleInfoMapData
    {"int", "*m_hashTablePtr"},
    {"int", "*m_nextPtr"},
    {"klTriangleInfoData", "*m_valueArrayPtr"},
    {"int", "*m_keyArrayPtr"},
    {"float", "m_convexEpsilon"},
    {"float", "m_planarEpsilon"},
    {"float", "m_equalVertexThreshold"},
    {"float", "m_edgeDistanceThreshold"},
    {"float", "m_zeroAreaThreshold"},
    {"int", "m_nextSize"},
    {"int", "m_hashTableSize"},
    {"int", "m_numValues"},
    {"int", "m_numKeys"},
    {"char", "m_padding[4]"},
    // klGImpactMeshShapeData
    {"klCollisionShapeData", "m_collisionShapeData"},
    {"klStridingMeshInterfaceData", "m_meshInterface"},
    {"klVector3FloatData", "m_localScaling"},
    {"float", "m_collisionMargin"},
    {"int", "m_gimpactSubType"},
    // klConvexHullShapeData
    {"klConvexInternalShapeData", "m_convexInternalShapeData"},
    {"klVector3FloatData", "*m_unscaledPointsFloatPtr"},
    {"klVector3DoubleData", "*m_unscaledPointsDoublePtr"},
    {"int", "m_numUnscaledPoints"},
    {"char", "m_padding3[4]"},
    // klCollisionObjectDoubleData
    {"void", "*m_broadphaseHandle"},
    {"void", "*m_collisionShape"},
    {"klCollisionShapeData", "*m_rootCollisionShape"},
    {"char", "*m_name"},
    {"klTransformDoubleData", "m_worldTransform"},
    {"klTransformDoubleData", "m_interpolationWorldTransform"},
    {"klVector3DoubleData", "m_interpolationLinearVelocity"},
    {"klVector3DoubleData", "m_interpolationAngularVelocity"},
    {"klVector3DoubleData", "m_anisotropicFriction"},
    {"double", "m_contactProcessingThreshold"},
    {"double", "m_deactivationTime"},
    {"double", "m_friction"},
    {"double", "m_restitution"},
    {"double", "m_hitFraction"},
    {"double", "m_ccdSweptSphereRadius"},
    {"double", "m_ccdMotionThreshold"},
    {"int", "m_hasAnisotropicFriction"},
    {"int", "m_collisionFlags"},
    {"int", "m_islandTag1"},
    {"int", "m_companionId"},
    {"int", "m_activationState1"},
    {"int", "m_internalType"},
    {"int", "m_checkCollideWith"},
    {"char", "m_padding[4]"},
    // klCollisionObjectFloatData
    {"void", "*m_broadphaseHandle"},
    {"void", "*m_collisionShape"},
    {"klCollisionShapeData", "*m_rootCollisionShape"},
    {"char", "*m_name"},
    {"klTransformFloatData", "m_worldTransform"},
    {"klTransformFloatData", "m_interpolationWorldTransform"},
    {"klVector3FloatData", "m_interpolationLinearVelocity"},
    {"klVector3FloatData", "m_interpolationAngularVelocity"},
    {"klVector3FloatData", "m_anisotropicFriction"},
    {"float", "m_contactProcessingThreshold"},
    {"float", "m_deactivationTime"},
    {"float", "m_friction"},
    {"float", "m_restitution"},
    {"float", "m_hitFraction"},
    {"float", "m_ccdSweptSphereRadius"},
    {"float", "m_ccdMotionThreshold"},
    {"int", "m_hasAnisotropicFriction"},
    {"int", "m_collisionFlags"},
    {"int", "m_islandTag1"},
    {"int", "m_companionId"},
    {"int", "m_activationState1"},
    {"int", "m_internalType"},
    {"int", "m_checkCollideWith"},
    // klRigidBodyFloatData
    {"klCollisionObjectFloatData", "m_collisionObjectData"},
    {"klMatrix3x3FloatData", "m_invInertiaTensorWorld"},
    {"klVector3FloatData", "m_linearVelocity"},
    {"klVector3FloatData", "m_angularVelocity"},
    {"klVector3FloatData", "m_angularFactor"},
    {"klVector3FloatData", "m_linearFactor"},
    {"klVector3FloatData", "m_gravity"},
    {"klVector3FloatData", "m_gravity_acceleration"},
    {"klVector3FloatData", "m_invInertiaLocal"},
    {"klVector3FloatData", "m_totalForce"},
    {"klVector3FloatData", "m_totalTorque"},
    {"float", "m_inverseMass"},
    {"float", "m_linearDamping"},
    {"float", "m_angularDamping"},
    {"float", "m_additionalDampingFactor"},
    {"float", "m_additionalLinearDampingThresholdSqr"},
    {"float", "m_additionalAngularDampingThresholdSqr"},
    {"float", "m_additionalAngularDampingFactor"},
    {"float", "m_linearSleepingThreshold"},
    {"float", "m_angularSleepingThreshold"},
    {"int", "m_additionalDamping"},
    // klRigidBodyDoubleData
    {"klCollisionObjectDoubleData", "m_collisionObjectData"},
    {"klMatrix3x3DoubleData", "m_invInertiaTensorWorld"},
    {"klVector3DoubleData", "m_linearVelocity"},
    {"klVector3DoubleData", "m_angularVelocity"},
    {"klVector3DoubleData", "m_angularFactor"},
    {"klVector3DoubleData", "m_linearFactor"},
    {"klVector3DoubleData", "m_gravity"},
    {"klVector3DoubleData", "m_gravity_acceleration"},
    {"klVector3DoubleData", "m_invInertiaLocal"},
    {"klVector3DoubleData", "m_totalForce"},
    {"klVector3DoubleData", "m_totalTorque"},
    {"double", "m_inverseMass"},
    {"double", "m_linearDamping"},
    {"double", "m_angularDamping"},
    {"double", "m_additionalDampingFactor"},
    {"double", "m_additionalLinearDampingThresholdSqr"},
    {"double", "m_additionalAngularDampingThresholdSqr"},
    {"double", "m_additionalAngularDampingFactor"},
    {"double", "m_linearSleepingThreshold"},
    {"double", "m_angularSleepingThreshold"},
    {"int", "m_additionalDamping"},
    {"char", "m_padding[4]"},
    // klConstraintInfo1
    {"int", "m_numConstraintRows"},
    {"int", "nub"},
    // klTypedConstraintData
    {"klRigidBodyData", "*m_rbA"},
    {"klRigidBodyData", "*m_rbB"},
    {"char", "*m_name"},
    {"int", "m_objectType"},
    {"int", "m_userConstraintType"},
    {"int", "m_userConstraintId"},
    {"int", "m_needsFeedback"},
    {"float", "m_appliedImpulse"},
    {"float", "m_dbgDrawSize"},
    {"int", "m_disableCollisionsBetweenLinkedBodies"},
    {"char", "m_pad4[4]"},
    // klPoint2PointConstraintFloatData
    {"klTypedConstraintData", "m_typeConstraintData"},
    {"klVector3FloatData", "m_pivotInA"},
    {"klVector3FloatData", "m_pivotInB"},
    // klPoint2PointConstraintDoubleData
    {"klTypedConstraintData", "m_typeConstraintData"},
    {"klVector3DoubleData", "m_pivotInA"},
    {"klVector3DoubleData", "m_pivotInB"},
    // klHingeConstraintDoubleData
    {"klTypedConstraintData", "m_typeConstraintData"},
    {"klTransformDoubleData", "m_rbAFrame"},
    {"klTransformDoubleData", "m_rbBFrame"},
    {"int", "m_useReferenceFrameA"},
    {"int", "m_angularOnly"},
    {"int", "m_enableAngularMotor"},
    {"float", "m_motorTargetVelocity"},
    {"float", "m_maxMotorImpulse"},
    {"float", "m_lowerLimit"},
    {"float", "m_upperLimit"},
    {"float", "m_limitSoftness"},
    {"float", "m_biasFactor"},
    {"float", "m_relaxationFactor"},
    // klHingeConstraintFloatData
    {"klTypedConstraintData", "m_typeConstraintData"},
    {"klTransformFloatData", "m_rbAFrame"},
    {"klTransformFloatData", "m_rbBFrame"},
    {"int", "m_useReferenceFrameA"},
    {"int", "m_angularOnly"},
    {"int", "m_enableAngularMotor"},
    {"float", "m_motorTargetVelocity"},
    {"float", "m_maxMotorImpulse"},
    {"float", "m_lowerLimit"},
    {"float", "m_upperLimit"},
    {"float", "m_limitSoftness"},
    {"float", "m_biasFactor"},
    {"float", "m_relaxationFactor"},
    // klConeTwistConstraintData
    {"klTypedConstraintData", "m_typeConstraintData"},
    {"klTransformFloatData", "m_rbAFrame"},
    {"klTransformFloatData", "m_rbBFrame"},
    {"float", "m_swingSpan1"},
    {"float", "m_swingSpan2"},
    {"float", "m_twistSpan"},
    {"float", "m_limitSoftness"},
    {"float", "m_biasFactor"},
    {"float", "m_relaxationFactor"},
    {"float", "m_damping"},
    {"char", "m_pad[4]"},
    // klGeneric6DofConstraintData
    {"klTypedConstraintData", "m_typeConstraintData"},
    {"klTransformFloatData", "m_rbAFrame"},
    {"klTransformFloatData", "m_rbBFrame"},
    {"klVector3FloatData", "m_linearUpperLimit"},
    {"klVector3FloatData", "m_linearLowerLimit"},
    {"klVector3FloatData", "m_angularUpperLimit"},
    {"klVector3FloatData", "m_angularLowerLimit"},
    {"int", "m_useLinearReferenceFrameA"},
    {"int", "m_useOffsetForConstraintFrame"},
    // klSliderConstraintData
    {"klTypedConstraintData", "m_typeConstraintData"},
    {"klTransformFloatData", "m_rbAFrame"},
    {"klTransformFloatData", "m_rbBFrame"},
    {"float", "m_linearUpperLimit"},
    {"float", "m_linearLowerLimit"},
    {"float", "m_angularUpperLimit"},
    {"float", "m_angularLowerLimit"},
    {"int", "m_useLinearReferenceFrameA"},
    {"int", "m_useOffsetForConstraintFrame"},
};

// The runs follow each other without gaps: PointerArray takes fields 0 to 2, klPhysicsSystem
// starts at 3, and the last run starts at 298 and has 9 fields, which ends the field table at 307.
// The order is not quite that of the type list: klTriangleInfoMapData first appears there as a
// field type of klTriangleMeshShapeData, well before its own record.
constexpr klSchemaRecord KL_SCHEMA_RECORDS[] = {
    {"PointerArray", 0, 3},
    {"klPhysicsSystem", 3, 3},
    {"ListBase", 6, 2},
    {"klVector3FloatData", 8, 1},
    {"klVector3DoubleData", 9, 1},
    {"klMatrix3x3FloatData", 10, 1},
    {"klMatrix3x3DoubleData", 11, 1},
    {"klTransformFloatData", 12, 2},
    {"klTransformDoubleData", 14, 2},
    {"klBvhSubtreeInfoData", 16, 4},
    {"klOptimizedBvhNodeFloatData", 20, 6},
    {"klOptimizedBvhNodeDoubleData", 26, 6},
    {"klQuantizedBvhNodeData", 32, 3},
    {"klQuantizedBvhFloatData", 35, 12},
    {"klQuantizedBvhDoubleData", 47, 12},
    {"klCollisionShapeData", 59, 3},
    {"klStaticPlaneShapeData", 62, 5},
    {"klConvexInternalShapeData", 67, 5},
    {"klPositionAndRadius", 72, 2},
    {"klMultiSphereShapeData", 74, 4},
    {"klIntIndexData", 78, 1},
    {"klShortIntIndexData", 79, 2},
    {"klShortIntIndexTripletData", 81, 2},
    {"klMeshPartData", 83, 7},
    {"klStridingMeshInterfaceData", 90, 4},
    {"klTriangleMeshShapeData", 94, 7},
    {"klCompoundShapeChildData", 101, 4},
    {"klCompoundShapeData", 105, 4},
    {"klCylinderShapeData", 109, 3},
    {"klCapsuleShapeData", 112, 3},
    {"klTriangleInfoData", 115, 4},
    {"klTriangleInfoMapData", 119, 14},
    {"klGImpactMeshShapeData", 133, 5},
    {"klConvexHullShapeData", 138, 5},
    {"klCollisionObjectDoubleData", 143, 24},
    {"klCollisionObjectFloatData", 167, 23},
    {"klRigidBodyFloatData", 190, 21},
    {"klRigidBodyDoubleData", 211, 22},
    {"klConstraintInfo1", 233, 2},
    {"klTypedConstraintData", 235, 11},
    {"klPoint2PointConstraintFloatData", 246, 3},
    {"klPoint2PointConstraintDoubleData", 249, 3},
    {"klHingeConstraintDoubleData", 252, 13},
    {"klHingeConstraintFloatData", 265, 13},
    {"klConeTwistConstraintData", 278, 11},
    {"klGeneric6DofConstraintData", 289, 9},
    {"klSliderConstraintData", 298, 9},
};
// clang-format on

constexpr int KL_SCHEMA_TYPE_COUNT = int(sizeof(KL_SCHEMA_TYPES) / sizeof(KL_SCHEMA_TYPES[0]));
constexpr int KL_SCHEMA_FIELD_COUNT = int(sizeof(KL_SCHEMA_FIELDS) / sizeof(KL_SCHEMA_FIELDS[0]));
// There are 47 records for 58 types: the 10 basic types have none, and neither has
// klRigidBodyData, which only serves as the target of the body pointers in klTypedConstraintData.
constexpr int KL_SCHEMA_RECORD_COUNT = int(sizeof(KL_SCHEMA_RECORDS) / sizeof(KL_SCHEMA_RECORDS[0]));

// Compares two zero-terminated strings in a constant expression, where std::strcmp cannot be used.
// Neither pointer may be null.
constexpr bool klSchemaTextEqual(const char* a, const char* b)
{
    int i = 0;
    // Stops at the end of a or at the first difference. If b is shorter, its terminator differs
    // from the character in a, so the loop reads past the end of neither string.
    while (a[i] != 0 && a[i] == b[i])
    {
        ++i;
    }
    // Equal only if both strings ended together. For "char" and "uchar" the loop stops at index 0
    // with 'c' against 'u'; for two copies of "short" it stops at index 5 with both terminators.
    return a[i] == b[i];
}

/// Index of a type in KL_SCHEMA_TYPES, or -1.
constexpr int klSchemaTypeIndex(const char* typeName)
{
    // A linear search by text, run again for each lookup. That is acceptable here because the
    // macros evaluate it while compiling.
    for (int i = 0; i < KL_SCHEMA_TYPE_COUNT; ++i)
    {
        if (klSchemaTextEqual(KL_SCHEMA_TYPES[i].m_name, typeName))
        {
            return i;
        }
    }
    // Callers have to test for this before they index a table with it; klSchemaTypeSize makes no
    // check of its own.
    return -1;
}

/// Size of a type for the given pointer width (4 or 8).
constexpr int klSchemaTypeSize(int typeIndex, int pointerSize)
{
    // Any width other than 8 selects the 4-byte column. The index must be valid: in a constant
    // expression an index of -1 is a compile error, not a wrong size.
    return pointerSize == 8 ? KL_SCHEMA_TYPES[typeIndex].m_size8 : KL_SCHEMA_TYPES[typeIndex].m_size4;
}

/// Product of the "[n]" suffixes of a field name (1 without any).
constexpr int klSchemaArrayCount(const char* fieldName)
{
    // Starting at 1 makes a plain field count as one element, and lets several suffixes multiply:
    // "[3][4]" would give 1 * 3 * 4 = 12.
    int count = 1;
    for (int i = 0; fieldName[i] != 0; ++i)
    {
        if (fieldName[i] == '[')
        {
            int n = 0;
            // Moves the outer loop's index past the bracket and over the digits, and leaves it on
            // the closing bracket, which the outer ++i then steps over. For "m_floats[4]" n
            // becomes 4.
            for (++i; fieldName[i] >= '0' && fieldName[i] <= '9'; ++i)
            {
                // Builds the decimal number digit by digit: "[16]" gives 1, then 1 * 10 + 6 = 16.
                n = n * 10 + (fieldName[i] - '0');
            }
            count *= n;
        }
    }
    return count;
}

// The pointer test comes first, so the type behind a star is not looked up and may have size 0. A
// starred name counts as exactly one pointer, and a suffix after it would not be multiplied in;
// the table has no array of pointers. Otherwise the element size is multiplied by the count:
// "m_el[3]" of klVector3FloatData gives 16 * 3 = 48. An unknown type leads to index -1 and stops a
// constant evaluation.
constexpr int klSchemaFieldSize(const klSchemaField& field, int pointerSize)
{
    return field.m_name[0] == '*' ? pointerSize
                                  : klSchemaTypeSize(klSchemaTypeIndex(field.m_type), pointerSize) *
                                        klSchemaArrayCount(field.m_name);
}

/// Index of the record of a type in KL_SCHEMA_RECORDS, or -1.
constexpr int klSchemaRecordIndex(const char* typeName)
{
    for (int i = 0; i < KL_SCHEMA_RECORD_COUNT; ++i)
    {
        if (klSchemaTextEqual(KL_SCHEMA_RECORDS[i].m_type, typeName))
        {
            return i;
        }
    }
    // Being a known type is not enough to be found here: the basic types and klRigidBodyData have
    // an index in KL_SCHEMA_TYPES but no record.
    return -1;
}

/// Sum of the sizes of a record's fields.
constexpr int klSchemaRecordFieldSum(int recordIndex, int pointerSize)
{
    int sum = 0;
    // The index is not checked, so it must come from a loop over the records or from a successful
    // klSchemaRecordIndex.
    const klSchemaRecord& record = KL_SCHEMA_RECORDS[recordIndex];
    for (int i = 0; i < record.m_fieldCount; ++i)
    {
        // A nested record adds its size from the type table and is not expanded here. For
        // klCollisionShapeData the sum is 4 + 4 + 4 = 12 with 4-byte pointers and 8 + 4 + 4 = 16
        // with 8-byte ones.
        sum += klSchemaFieldSize(KL_SCHEMA_FIELDS[record.m_firstField + i], pointerSize);
    }
    return sum;
}

/// True when fieldName without its "*" prefix and "[n]" suffixes is baseName.
constexpr bool klSchemaBaseNameEqual(const char* fieldName, const char* baseName)
{
    int i = 0;
    // Only the field name is stripped. baseName has to be the bare member name, as the field check
    // macro passes it.
    while (fieldName[i] == '*')
    {
        ++i;
    }
    int j = 0;
    // A baseName that ends early stops the loop too, because its terminator differs from the
    // character in fieldName, so neither string is read past its end.
    while (fieldName[i] != 0 && fieldName[i] != '[' && fieldName[i] == baseName[j])
    {
        ++i;
        ++j;
    }
    // Both names must be used up, or a common prefix would count as a match: "m_gravity" is not
    // "m_gravity_acceleration", two fields of the same rigid body record. "m_floats[4]" matches
    // "m_floats", since the loop stops at the bracket just as baseName ends.
    return (fieldName[i] == 0 || fieldName[i] == '[') && baseName[j] == 0;
}

/// Byte offset of a field (by its plain name) inside a record, or -1.
constexpr int klSchemaFieldOffset(const char* recordType, const char* baseName, int pointerSize)
{
    const int recordIndex = klSchemaRecordIndex(recordType);
    // An offset is never negative, so -1 makes KL_CHECK_RECORD_FIELD fail for a misspelled type or
    // field instead of matching by chance.
    if (recordIndex < 0)
    {
        return -1;
    }
    const klSchemaRecord& record = KL_SCHEMA_RECORDS[recordIndex];
    int offset = 0;
    for (int i = 0; i < record.m_fieldCount; ++i)
    {
        const klSchemaField& field = KL_SCHEMA_FIELDS[record.m_firstField + i];
        // The test comes before the size is added, so the result covers only the fields in front.
        // In klCollisionShapeData m_shapeType lies at 4 or 8 behind the name pointer, and
        // m_padding at 8 or 12, for the two pointer widths.
        if (klSchemaBaseNameEqual(field.m_name, baseName))
        {
            return offset;
        }
        offset += klSchemaFieldSize(field, pointerSize);
    }
    return -1;
}

/// Size of a record type for the given pointer width, or -1 when the type is unknown.
constexpr int klSchemaSizeOf(const char* typeName, int pointerSize)
{
    const int typeIndex = klSchemaTypeIndex(typeName);
    // Basic types are answered as well, and klRigidBodyData gives 0. As sizeof is at least 1 for a
    // C++ class, neither 0 nor -1 can pass KL_CHECK_RECORD_SIZE.
    return typeIndex < 0 ? -1 : klSchemaTypeSize(typeIndex, pointerSize);
}

/// The tables describe one consistent schema: the records' field runs tile KL_SCHEMA_FIELDS in order, every
/// field type is known, every record's size is the sum of its fields' sizes for both pointer widths, and the
/// types appear in the order the schema block lists them (first appearance).
constexpr bool klSchemaIsConsistent()
{
    // First field not yet covered by a record; each run has to start exactly here.
    int nextField = 0;
    // First type not yet seen in the walk. The basic types count as seen from the start, so they
    // may appear in any order and need not be used by a field.
    int nextType = KL_SCHEMA_BASIC_TYPE_COUNT;
    for (int r = 0; r < KL_SCHEMA_RECORD_COUNT; ++r)
    {
        const klSchemaRecord& record = KL_SCHEMA_RECORDS[r];
        // A gap or an overlap between runs shows up as a wrong start. This catches a field added
        // to a record without shifting the later m_firstField values.
        if (record.m_firstField != nextField || record.m_fieldCount <= 0)
        {
            return false;
        }
        nextField += record.m_fieldCount;
        // The pass with f = -1 stands for the record's own type, which must come before the types
        // of its fields in the list.
        for (int f = -1; f < record.m_fieldCount; ++f)
        {
            const char* typeName = f < 0 ? record.m_type : KL_SCHEMA_FIELDS[record.m_firstField + f].m_type;
            const int typeIndex = klSchemaTypeIndex(typeName);
            // An index above nextType means that a type listed earlier has not appeared yet, so
            // the list is out of order. An index below it is a repeat and is fine.
            if (typeIndex < 0 || typeIndex > nextType)
            {
                return false;
            }
            // A first appearance moves the mark on by one. The record PointerArray has type index
            // 10, so nextType goes from 10 to 11; its fields use int and void, at 4 and 9, and
            // change nothing.
            if (typeIndex == nextType)
            {
                ++nextType;
            }
        }
        const int typeIndex = klSchemaTypeIndex(record.m_type);
        // typeIndex needs no test here, because the pass with f = -1 has already rejected an
        // unknown record type. Both widths are checked in any build, so a 64-bit build also finds
        // a mistake in the 4-byte column.
        if (klSchemaRecordFieldSum(r, 4) != klSchemaTypeSize(typeIndex, 4) ||
            klSchemaRecordFieldSum(r, 8) != klSchemaTypeSize(typeIndex, 8))
        {
            return false;
        }
    }
    // Catches what the loop cannot see: fields left over behind the last run, and types at the end
    // of the list that no record or field uses. A repeated name behind the basic types fails as
    // well, since lookups stop at its first entry and nextType cannot get past the second.
    return nextField == KL_SCHEMA_FIELD_COUNT && nextType == KL_SCHEMA_TYPE_COUNT;
}

/// Compile-time check that a C++ record struct has exactly its schema size in this build.
#define KL_CHECK_RECORD_SIZE(Type)                                                                           \
    static_assert(int(sizeof(Type)) == klSchemaSizeOf(#Type, int(sizeof(void*))),                            \
                  #Type " does not have its schema size")

/// Compile-time check that a field of a C++ record struct sits at its schema offset in this build.
#define KL_CHECK_RECORD_FIELD(Type, field)                                                                   \
    static_assert(int(offsetof(Type, field)) == klSchemaFieldOffset(#Type, #field, int(sizeof(void*))),      \
                  #Type "::" #field " is not at its schema offset")
