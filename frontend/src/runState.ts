// Whether a run is going, from two sources that may arrive in either order:
// state events (numbered by the program) on the event socket, and answers to
// calls (StartMonitor, StopMonitor, IsRunning) on their own connections.
//
// Events are the program's own account of each change, so they win: an event
// numbered below the newest one applied is dropped, and a call's answer is
// used only when no state event arrived while the call was out; otherwise that
// event is at least as new as the answer.

export interface RunEvent {
  running?: unknown;
  seq?: unknown;
}

export class RunState {
  running = false;
  private seq = -1;
  private events = 0;

  // Applies a state event; false when it was older news and was dropped.
  applyEvent(ev: RunEvent): boolean {
    const seq = typeof ev.seq === 'number' ? ev.seq : undefined;
    if (seq !== undefined) {
      if (seq <= this.seq) return false;
      this.seq = seq;
    }
    this.events++;
    this.running = ev.running === true;
    return true;
  }

  // Taken just before a call whose answer tells the run state.
  mark(): number {
    return this.events;
  }

  // Applies what a call's answer implies, unless an event came in meanwhile.
  applyAnswer(mark: number, running: boolean): boolean {
    if (mark !== this.events) return false;
    this.running = running;
    return true;
  }

  // A new event connection may belong to a program started anew, whose
  // numbers begin again; what it sends is news either way.
  reconnected(): void {
    this.seq = -1;
    this.events++;
  }
}
