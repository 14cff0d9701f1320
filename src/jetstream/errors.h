// Named errors of the JetStream layer.
//
// One enumeration holds the layer's own errors, the errors of the NATS client
// that pass through it unchanged, and one name per JetStream server error code
// 10002..10197 (mapErrorCode). errorName gives each value's name; it is a
// switch without default so a new value without a name fails the build.
#pragma once
#include <cstdint>

namespace qv::jetstream {

// clang-format off
// The server's API error codes 10002.. in code order (one name per code).
#define QV_JS_API_ERRORS(X)                                                                        \
  X(AccountResourcesExceeded) X(BadRequest) X(ClusterIncomplete) X(ClusterNoPeers)                \
  X(ClusterNotActive) X(ClusterNotAssigned) X(ClusterNotAvail) X(ClusterNotLeader)                \
  X(ClusterRequired) X(ClusterTags)                                                                \
  X(ConsumerCreate) X(ConsumerNameExist) X(ConsumerNotFound) X(SnapshotDeliverSubjectInvalid)     \
  X(ConsumerDurableNameNotInSubject) X(ConsumerDurableNameNotMatchSubject)                         \
  X(ConsumerDurableNameNotSet) X(ConsumerEphemeralWithDurableInSubject)                            \
  X(ConsumerEphemeralWithDurableName) X(StreamExternalApiOverlap)                                  \
  X(StreamExternalDelPrefixOverlaps) X(InsufficientResources) X(StreamInvalidExternalDeliverySubj) \
  X(InvalidJSON) X(MaximumConsumersLimit) X(MaximumStreamsLimit) X(MemoryResourcesExceeded)       \
  X(MirrorConsumerSetupFailed) X(MirrorMaxMessageSizeTooBig) X(MirrorWithSources)                  \
  X(MirrorWithStartSeqAndTime) X(MirrorWithSubjectFilters) X(MirrorWithSubjects) X(NoAccount)      \
  X(ClusterUnSupportFeature) X(NoMessageFound) X(NotEmptyRequest) X(NotEnabledForAccount)          \
  X(ClusterPeerNotMember) X(RaftGeneral)                                                           \
  X(RestoreSubscribeFailed) X(SequenceNotFound) X(ClusterServerNotMember)                          \
  X(SourceConsumerSetupFailed) X(SourceMaxMessageSizeTooBig) X(StorageResourcesExceeded)           \
  X(StreamAssignment) X(StreamCreate) X(StreamDelete) X(StreamGeneralError)                        \
  X(StreamInvalidConfig) X(StreamLimits) X(StreamMessageExceedsMaximum)                            \
  X(StreamMirrorNotUpdatable) X(StreamMismatch) X(StreamMsgDeleteFailed) X(StreamNameExist)        \
  X(StreamNotFound) X(StreamNotMatch) X(StreamReplicasNotUpdatable)                                \
  X(StreamRestore) X(StreamSequenceNotMatch) X(StreamSnapshot) X(StreamSubjectOverlap)             \
  X(StreamTemplateCreate) X(StreamTemplateDelete) X(StreamTemplateNotFound) X(StreamUpdate)        \
  X(StreamWrongLastMsgID) X(StreamWrongLastSequence)                                               \
  X(TempStorageFailed) X(TemplateNameNotMatchSubject) X(StreamReplicasNotSupported) X(PeerRemap)   \
  X(NotEnabled) X(StreamStoreFailed) X(ConsumerConfigRequired) X(ConsumerDeliverToWildcards)      \
  X(ConsumerPushMaxWaiting) X(ConsumerDeliverCycle)                                                \
  X(ConsumerMaxPendingAckPolicyRequired) X(ConsumerSmallHeartbeat) X(ConsumerPullRequiresAck)      \
  X(ConsumerPullNotDurable) X(ConsumerPullWithRateLimit) X(ConsumerMaxWaitingNegative)             \
  X(ConsumerHBRequiresPush) X(ConsumerFCRequiresPush) X(ConsumerDirectRequiresPush)                \
  X(ConsumerDirectRequiresEphemeral)                                                               \
  X(ConsumerOnMapped) X(ConsumerFilterNotSubset) X(ConsumerInvalidPolicy)                          \
  X(ConsumerInvalidSampling) X(StreamInvalid) X(StreamHeaderExceedsMaximum)                        \
  X(ConsumerWQRequiresExplicitAck) X(ConsumerWQMultipleUnfiltered) X(ConsumerWQConsumerNotUnique)  \
  X(ConsumerWQConsumerNotDeliverAll)                                                               \
  X(ConsumerNameTooLong) X(ConsumerBadDurableName) X(ConsumerStoreFailed)                          \
  X(ConsumerExistingActive) X(ConsumerReplacementWithDifferentName) X(ConsumerDescriptionTooLong)  \
  X(ConsumerWithFlowControlNeedsHeartbeats) X(StreamSealed) X(StreamPurgeFailed)                   \
  X(StreamRollupFailed)                                                                            \
  X(ConsumerInvalidDeliverSubject) X(StreamMaxBytesRequired) X(ConsumerMaxRequestBatchNegative)    \
  X(ConsumerMaxRequestExpiresTooSmall) X(ConsumerMaxDeliverBackoff) X(StreamInfoMaxSubjects)       \
  X(StreamOffline) X(ConsumerOffline) X(NoLimits) X(ConsumerMaxPendingAckExcess)                   \
  X(StreamMaxStreamBytesExceeded) X(StreamMoveAndScale) X(StreamMoveInProgress)                    \
  X(ConsumerMaxRequestBatchExceeded) X(ConsumerReplicasExceedsStream)                              \
  X(ConsumerNameContainsPathSeparators) X(StreamNameContainsPathSeparators)                        \
  X(StreamMoveNotInProgress) X(StreamNameExistRestoreFailed) X(ConsumerCreateFilterSubjectMismatch) \
  X(ConsumerCreateDurableAndNameMismatch) X(ReplicasCountCannotBeNegative)                         \
  X(ConsumerReplicasShouldMatchStream) X(ConsumerMetadataLength) X(ConsumerDuplicateFilterSubjects) \
  X(ConsumerMultipleFiltersNotAllowed) X(ConsumerOverlappingSubjectFilters) X(ConsumerEmptyFilter) \
  X(SourceDuplicateDetected) X(SourceInvalidStreamName)                                            \
  X(MirrorInvalidStreamName) X(MirrorWithFirstSeq) X(SourceMultipleFiltersNotAllowed)              \
  X(SourceInvalidSubjectFilter) X(SourceInvalidTransformDestination)                               \
  X(SourceOverlappingSubjectFilters) X(ConsumerAlreadyExists) X(ConsumerDoesNotExist)              \
  X(MirrorMultipleFiltersNotAllowed) X(MirrorInvalidSubjectFilter)                                 \
  X(MirrorOverlappingSubjectFilters) X(ConsumerInactiveThresholdExcess)                            \
  X(MirrorInvalidTransformDestination) X(StreamTransformInvalidSource)                             \
  X(StreamTransformInvalidDestination) X(Pedantic) X(StreamDuplicateMessageConflict)               \
  X(ConsumerPriorityPolicyWithoutGroup) X(ConsumerInvalidPriorityGroup) X(ConsumerEmptyGroupName)  \
  X(ConsumerInvalidGroupName) X(StreamExpectedLastSeqPerSubjectNotReady)                           \
  X(StreamWrongLastSequenceConstant) X(MessageTTLInvalid) X(MessageTTLDisabled)                    \
  X(StreamTooManyRequests) X(MessageIncrDisabled) X(MessageIncrMissing) X(MessageIncrPayload)      \
  X(MessageIncrInvalid)                                                                            \
  X(MessageCounterBroken) X(MirrorWithCounters) X(AtomicPublishDisabled)                           \
  X(AtomicPublishMissingSeq) X(AtomicPublishIncompleteBatch)                                       \
  X(AtomicPublishUnsupportedHeaderBatch) X(ConsumerPushWithPriorityGroup)                          \
  X(AtomicPublishInvalidBatchID) X(StreamMinLastSeq) X(ConsumerAckPolicyInvalid)                   \
  X(ConsumerReplayPolicyInvalid) X(ConsumerAckWaitNegative) X(ConsumerBackOffNegative)             \
  X(RequiredApiLevel) X(MirrorWithMsgSchedules) X(SourceWithMsgSchedules)                          \
  X(MessageSchedulesDisabled) X(MessageSchedulesPatternInvalid) X(MessageSchedulesTargetInvalid)   \
  X(MessageSchedulesTTLInvalid)                                                                    \
  X(MessageSchedulesRollupInvalid) X(StreamExpectedLastSeqPerSubjectInvalid) X(StreamOfflineReason) \
  X(ConsumerOfflineReason) X(ConsumerPriorityGroupWithPolicyNone)                                  \
  X(ConsumerPinnedTTLWithoutPriorityPolicyNone)

// Errors of this layer and those of the NATS client it passes on.
#define QV_JS_OWN_ERRORS(X)                                                                        \
  X(OutOfMemory) X(InvalidStreamName) X(InvalidConsumerName) X(InvalidSubject)                     \
  X(JetStreamParseError) X(UnknownError) X(NoStreamMatches) X(MultipleStreamMatches)               \
  X(InvalidRetryWait) X(NoStreamResponse) X(InvalidJSAck) X(InvalidGetMessageOptions)              \
  X(MessageNotFound) X(TooManySubjects) X(InvalidTimestamp) X(InvalidPadding) X(InvalidBase64)     \
  X(InvalidCharacter) X(Overflow) X(AlreadyAcked) X(NoReplySubject) X(StreamOrSubjectRequired)     \
  X(ConsumerConfigMismatch) X(PullSubscribeToPushConsumer) X(PushSubscribeToPullConsumer)          \
  X(ConsumerAlreadyBound) X(InvalidBatchSize) X(SharedInbox) X(NotOnThisInbox)                     \
  X(ConsumerSequenceMismatch)                                                                      \
  /* passed on from the NATS client */                                                             \
  X(Timeout) X(NoResponders) X(ConnectionClosed) X(Canceled) X(SlowConsumer) X(MaxPayload)         \
  X(Closed) X(NoSpace) X(ChunkLimitExceeded) X(BufferReset) X(ConcurrentConsumer) X(InvalidProtocol) \
  X(InvalidHeader) X(InvalidQueueName) X(ConnectionFailed) X(NotConnected) X(Interrupted)          \
  /* a NATS client error without a name here */                                                   \
  X(ConnectionError)

// clang-format on

enum class Error : uint16_t {
// Turns each list entry into an enumerator followed by a comma; the comma after the last one is
// legal in an enum. errors.cc expands the same two lists again for the cases of errorName and for
// its lookup tables, so a name added to a list reaches those places without a second edit. Both
// lists land in this one enumeration, so a name may stand in only one of them, and only once: a
// repeat is a redefinition and does not compile.
#define QV_JS_ENUM(name) name,
  // The own errors come first and take the values 0 to 47; the server errors follow in code order
  // as 48 to 243. ConsumerNotFound, server code 10014, is entry 12 of its list and so has the
  // value 60. The value is therefore not the server code, and a code must go through mapErrorCode,
  // not a cast. A new own error shifts every server error's value, which is harmless to code that
  // uses the names but not to numbers kept elsewhere. OutOfMemory is 0, so a value-initialized
  // Error reads as OutOfMemory, not as "no error".
  QV_JS_OWN_ERRORS(QV_JS_ENUM) QV_JS_API_ERRORS(QV_JS_ENUM)
#undef QV_JS_ENUM
};

// The result is the enumerator's exact spelling as a string literal: it is not null, lives as long
// as the program and must not be freed. "UnknownError" is returned both for Error::UnknownError
// and for a number that matches no enumerator, so the text alone does not tell them apart.
// errorNamed reverses this for the own errors only: "Timeout" leads back to Error::Timeout, while
// "StreamNotFound", a server error, leads to ConnectionError.
const char* errorName(Error e);

// The named error for a server "err_code"; UnknownError outside 10002..10197.
Error mapErrorCode(uint16_t err_code);

// The error of the same name, for errors passed on from the NATS client;
// ConnectionError when this layer has no such name.
Error errorNamed(const char* name);

}  // namespace qv::jetstream
