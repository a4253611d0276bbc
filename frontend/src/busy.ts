export type BusyKey = '' | 'list' | 'score' | 'records' | 'exchange' | 'monitor' | 'rehearsal' | 'check' | 'notify' | 'export';

// The busy mark once an action ends. Only one mark is held and a later
// action takes it over; an earlier action ending must leave the later one's
// mark in place, or that button would accept a second click mid-call.
export function releaseBusy(current: BusyKey, ended: BusyKey): BusyKey {
  return current === ended ? '' : current;
}
