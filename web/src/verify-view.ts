// The verify view: for one of the player's settled rounds, its published link and the check, made
// here in the browser by the client library, that the link chains to the day's commitment.
import { verifyRound, type GameClient, type Message, type PublishedRound, type RoundVerdict } from 'qznn-client';

type Child = Node | string | number | null | undefined | false;
type El = (tag: string, props?: Record<string, string | boolean | number | undefined>, ...children: Child[]) => HTMLElement;

const kPageSize = 100;
const kDay = 86400;

// The open log's periods are dates in UTC+8.
function utc8Date(unixSeconds: number): string {
  return new Date((unixSeconds + 8 * 3600) * 1000).toISOString().slice(0, 10);
}

function utc8Time(unixSeconds: number): string {
  return new Date((unixSeconds + 8 * 3600) * 1000).toISOString().slice(0, 19).replace('T', ' ');
}

// The record periods (1 today, 2 yesterday, 3 this week, 4 this month) that may hold a round
// made at the given time, narrowest first.
function periodsFor(unixSeconds: number): number[] {
  const now = Math.floor(Date.now() / 1000);
  const day = utc8Date(unixSeconds);
  if (day === utc8Date(now)) return [1];
  if (day === utc8Date(now - kDay)) return [2, 3, 4];
  return [3, 4];
}

export class VerifyView {
  private order: Message | null = null;
  private round: PublishedRound | null = null;

  constructor(
    private readonly client: () => GameClient | null,
    private readonly el: El,
    private readonly handText: (text: string) => HTMLElement,
  ) {}

  private get box(): HTMLElement {
    return document.getElementById('verify')!;
  }

  // Shows the round of one of the player's orders (GameRecordItem) and looks up its published deal.
  async open(order: Message): Promise<void> {
    this.order = order;
    this.round = null;
    const panel = document.getElementById('verify-panel')!;
    panel.hidden = false;
    this.box.dataset.issue = order.Issue;
    this.box.dataset.state = 'loading';
    this.box.replaceChildren(this.el('p', { class: 'hint', text: `Looking up the published deal of round ${order.Issue}…` }));
    panel.scrollIntoView({ block: 'nearest' });
    let found: Message | null = null;
    try {
      found = await this.findDeal(order);
    } catch (e) {
      this.box.dataset.state = 'error';
      this.box.replaceChildren(this.el('p', { class: 'loss', text: `Could not load the room's deals: ${(e as Error).message}` }));
      return;
    }
    if (this.order !== order) return; // another round was chosen meanwhile
    if (!found) {
      this.box.dataset.state = 'unpublished';
      this.box.replaceChildren(
        this.el('p', { text: `Round ${order.Issue} in room ${order.RoomID}: its deal is not published yet.` }),
        this.el('p', {
          class: 'hint',
          text: "The server writes every round's link and hands to its log before dealing, and the operator publishes played rounds later: they then show in the room's deal list, and this check can be made.",
        }),
      );
      return;
    }
    this.round = {
      issue: found.Issue,
      roomId: found.RoomID,
      openTime: found.OpenTime,
      hash: found.Hash,
      hands: [found.OpenNumber1, found.OpenNumber2, found.OpenNumber3, found.OpenNumber4, found.OpenNumber5],
    };
    this.renderRound();
  }

  private async findDeal(order: Message): Promise<Message | null> {
    const client = this.client();
    if (!client?.isAccepted) throw new Error('not connected');
    for (const range of periodsFor(order.CreatedAt)) {
      for (let page = 1; ; page++) {
        const r = await client.request('qznn/get_open_record_list', { room_id: order.RoomID, page, page_size: kPageSize, day_range: range });
        if (!r.ok || !r.payload) throw new Error(r.msg || 'no list in the reply');
        const hit = (r.payload.OpenRecordList as Message[]).find((d) => d.Issue === order.Issue);
        if (hit) return hit;
        if (page * kPageSize >= r.payload.Total) break;
      }
    }
    return null;
  }

  private renderRound(): void {
    const { el } = this;
    const round = this.round!;
    const order = this.order!;
    const day = utc8Date(round.openTime);
    const input = el('input', {
      id: 'verify-commitment',
      class: 'mono',
      size: 66,
      maxlength: 64,
      placeholder: '64 hexadecimal characters',
      'aria-label': "the day's published commitment",
      autocomplete: 'off',
    }) as HTMLInputElement;
    input.value = localStorage.getItem(`qznn.commitment.${day}`) ?? '';
    const check = el('button', { type: 'button', id: 'verify-check', class: 'primary' }, 'Check');
    check.addEventListener('click', () => this.check(input.value.trim(), day));
    this.box.dataset.state = 'published';
    this.box.replaceChildren(
      el('p', {}, `Round ${round.issue} in room ${round.roomId}, opened ${utc8Time(round.openTime)} (UTC+8). Your hand: `, this.handText(order.OpenNumber)),
      el('p', {}, "The round's link: ", el('span', { class: 'mono', id: 'verify-link', text: round.hash })),
      el('div', { class: 'verify-hands' }, ...round.hands.map((h, i) => el('span', { class: 'verify-hand' }, `chair ${i} `, this.handText(h)))),
      el(
        'p',
        { class: 'hint' },
        "Before each day the operator publishes the day's commitment, the end of a chain of SHA-256 links. The room's round n of the day uses the link n steps before that end, so hashing this link n times must give the commitment: the link was fixed before the day began and could not be chosen afterwards.",
      ),
      el('p', { class: 'toolbar' }, el('label', { class: 'verify-commitment-label' }, "The day's published commitment", input), check),
      el('div', { id: 'verify-result' }),
    );
  }

  private check(commitment: string, day: string): void {
    if (!this.round || !this.order) return;
    const verdict = verifyRound(this.round, { commitment, ownHand: this.order.OpenNumber });
    if (/^[0-9a-fA-F]{64}$/.test(commitment)) localStorage.setItem(`qznn.commitment.${day}`, commitment);
    this.renderVerdict(verdict);
  }

  private renderVerdict(v: RoundVerdict): void {
    const { el } = this;
    const out = document.getElementById('verify-result')!;
    out.dataset.ok = String(v.ok);
    out.replaceChildren(
      el('p', {
        id: 'verify-summary',
        class: v.ok ? 'win' : 'loss',
        text: v.ok ? 'Checked in this browser: every check below holds.' : 'Checked in this browser: this round does NOT check out (see the failed checks below).',
      }),
      el('ul', { class: 'verify-checks' }, ...v.checks.map((c) => el('li', { 'data-ok': String(c.ok), class: c.ok ? 'win' : 'loss' }, `${c.ok ? '✓' : '✗'} ${c.what}: `, el('span', { text: c.detail })))),
      ...v.notChecked.map((n) => el('p', { class: 'hint verify-not-checked', text: `Not checked: ${n}` })),
    );
  }
}
