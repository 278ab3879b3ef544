// Runs its task at most once every `ms`: the first request after a quiet
// spell at once, the ones that come during a spell together at its end.
export class Throttle {
  private timer: ReturnType<typeof setTimeout> | undefined;
  private last = -Infinity;

  constructor(
    private readonly ms: number,
    private readonly task: () => void,
  ) {}

  request() {
    if (this.timer !== undefined) return;
    const wait = this.last + this.ms - Date.now();
    if (wait <= 0) this.run();
    else
      this.timer = setTimeout(() => {
        this.timer = undefined;
        this.run();
      }, wait);
  }

  // A request waiting is dropped.
  cancel() {
    clearTimeout(this.timer);
    this.timer = undefined;
  }

  private run() {
    this.last = Date.now();
    this.task();
  }
}
