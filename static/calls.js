// Browser voice and video calls between dashboard users. The shell starts
// the call client when its frame is drawn and stops it whenever the
// sign-in view is drawn; until calls are built, both do nothing.

export function startCalls() {}

export function stopCalls() {}
