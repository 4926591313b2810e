/*
 * Follows the pushes one player receives from a card-room server, reports broken rules as text and
 * tells the caller when the player has a move to make. OnPush parses a push, checks its room,
 * moves the round's phase forward through advance(), compares the contents with what earlier
 * pushes left in the fields, and returns an Event. Reporting a violation throws nothing, and the
 * state usually still moves on, so later pushes can be judged too. Round fields last until
 * resetRound(), while the seat and the money outlive it. After a snapshot or a late join, resumed_
 * switches off checks that need the earlier pushes.
 */
#include "round_watch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <initializer_list>

namespace qznn::bots {
namespace {

using google::protobuf::RepeatedField;

// Room status and user status share this scale, and the code compares with < and >=, so the
// numeric order matters as much as the values.
constexpr uint32_t kWait = 1, kReady = 2, kChooseMaster = 3, kChooseMul = 4, kOpen = 5;

// Order and length both count: the four-iterator std::equal returns false for [0,1,2] against
// {0,1,2,3} instead of reading past the shorter list.
bool sameList(const RepeatedField<uint32_t>& got, std::initializer_list<uint32_t> want) {
    return std::equal(got.begin(), got.end(), want.begin(), want.end());
}

std::string list(const RepeatedField<uint32_t>& v) {
    return fmt::format("[{}]", fmt::join(v, ","));
}

// Cents of a settled amount's text, which always carries exactly two decimals.
std::optional<int64_t> textCents(const std::string& text) {
    std::string_view t = text;
    bool negative = !t.empty() && t.front() == '-';
    if (negative) t.remove_prefix(1);
    const auto dot = t.find('.');
    // At least one character must precede the dot, and the dot plus two decimals make the 3: in
    // "12.50" the dot is at 2 and the size is 5.
    if (dot == std::string_view::npos || dot == 0 || t.size() - dot != 3) return std::nullopt;
    int64_t cents = 0;
    for (char c : t) {
        if (c == '.') continue;
        // The bound is tested before the multiplication, so cents * 10 plus a digit cannot
        // overflow.
        if (c < '0' || c > '9' || cents > INT64_MAX / 100) return std::nullopt;
        cents = cents * 10 + (c - '0');
    }
    // The digits were gathered without dot or sign, so "-12.50" gives 1250 and then -1250.
    return negative ? -cents : cents;
}

}  // namespace

// Rounds rather than truncates because a double seldom holds two decimals exactly: 0.29 * 100
// comes out just below 29, and a cast would make it 28.
int64_t Cents(double amount) {
    return std::llround(amount * 100);
}

// The prefix needs issue_, so callers that also reset the round must report first; after
// resetRound() the text goes out without its round.
void RoundWatch::violation(std::string text) {
    report_(issue_.empty() ? std::move(text) : fmt::format("round {}: {}", issue_, text));
}

// A false result tells the caller to drop the push, so that another room's events do not disturb
// the state of this one.
bool RoundWatch::checkRoom(uint32_t room, std::string_view what) {
    if (room == room_) return true;
    // Players taken out of a room together each tell the others still seated.
    if (room_ == 0 && room == leftRoom_ && what == "LeaveRoom") return false;
    violation(fmt::format("{} for room {} while seated in room {}", what, room, room_));
    return false;
}

// `earliest` and `latest` bound the phases in which the push may arrive. ChooseMul, for example,
// accepts kBidsDone to kMuls, so one arriving at kMulsDone is reported.
void RoundWatch::advance(Phase earliest, Phase latest, Phase to, std::string_view what) {
    // A round picked up from a snapshot may have missed its earlier pushes: only going back counts.
    if (phase_ > latest || (!resumed_ && phase_ < earliest))
        violation(fmt::format("{} out of order (round at step {})", what, static_cast<int>(phase_)));
    // Taking the maximum keeps a late push from pulling the round back, while a push that came too
    // early still moves it on, so the same gap is not reported again for the pushes after it.
    phase_ = std::max(phase_, to);
}

// Clears what belongs to one round. The room, its type and status, the known amounts and the
// last-round results stay, because they are needed between rounds. readyAccepted_ goes too, so a
// caller that wants to keep it must save it first.
void RoundWatch::resetRound() {
    phase_ = Phase::kIdle;
    participant_ = false;
    resumed_ = false;
    readyAccepted_ = false;
    issue_.clear();
    ownCards_.clear();
    bids_.clear();
    hands_.clear();
    cardsSeen_.clear();
    banker_ = 0;
}

void RoundWatch::OnLeftRoom() {
    resetRound();
    // Must run before room_ is cleared: checkRoom() uses leftRoom_ to ignore LeaveRoom pushes that
    // still arrive from the old room.
    leftRoom_ = room_;
    room_ = 0;
    roomStatus_ = 0;
}

// Forgets leftRoom_ as well, unlike OnLeftRoom(). The known amounts stay until the next connect
// snapshot overwrites them.
void RoundWatch::OnDisconnected() {
    resetRound();
    room_ = 0;
    leftRoom_ = 0;
    roomStatus_ = 0;
    snapshotStatus_ = 0;
}

// A count of 0 means that no cards may be visible, which is how checkDetail() catches a hand shown
// too early.
void RoundWatch::checkCards(const RepeatedField<uint32_t>& cards, std::size_t count, std::string_view what) {
    if (static_cast<std::size_t>(cards.size()) != count)
        violation(fmt::format("{}: {} cards where {} belong", what, cards.size(), count));
    for (uint32_t c : cards)
        if (c < 1 || c > 52) violation(fmt::format("{}: card code {} outside 1..52", what, c));
}

// Checks a hand against the part already known and records it. If Start gave 3 cards and ChooseMul
// gives 5, the first 3 must match in order and only the last 2 go into cardsSeen_; inserting the
// known ones again would report them as dealt twice.
void RoundWatch::noteHand(uint32_t user, const RepeatedField<uint32_t>& cards, std::string_view what) {
    // The five hands of a round are 25 distinct cards of one deck.
    auto known = hands_.find(user);
    const bool own = user == self_;
    // For another user without a recorded hand the reference falls back to ownCards_ merely to
    // have something to bind to; `kept` is then 0, so nothing is compared.
    const std::vector<uint32_t>& before =
        own ? ownCards_ : (known != hands_.end() ? known->second : ownCards_);
    const std::size_t kept = own || known != hands_.end() ? before.size() : 0;
    // The minimum keeps the comparison within a hand that arrives shorter than the known one;
    // checkCards() reports the wrong count.
    if (!std::equal(before.begin(),
                    before.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(kept, cards.size())),
                    cards.begin()))
        violation(fmt::format("{}: cards {} differ from those shown before", what, list(cards)));
    for (int i = static_cast<int>(kept); i < cards.size(); ++i) {
        if (!cardsSeen_.insert(cards[i]).second)
            violation(fmt::format("{}: card {} dealt twice in one round", what, cards[i]));
    }
    std::vector<uint32_t> hand(cards.begin(), cards.end());
    if (own) ownCards_ = hand;
    // The own hand is entered here as early as Start, which is why the check for a second Open
    // leaves self_ out.
    hands_[user] = std::move(hand);
}

// Works out how many cards each listed user may show. ownRules is set for the connect snapshot,
// where the player sees its own hand; in a JoinRoom its entry is judged like the others.
void RoundWatch::checkDetail(const gameproto::RoomDetail& detail, bool ownRules, std::string_view what) {
    for (const gameproto::RoomUser& u : detail.roomuserlist()) {
        std::size_t expected = u.status() == kOpen ? 5 : 0;
        if (ownRules && u.userid() == self_) {
            // The own hand: the first three cards during the round, all five once the own
            // multiplier is chosen or the room opens.
            if (u.status() != kWait && u.status() != kReady) expected = 3;
            // The cards are dealt before the bid, so a user still at kReady in a bidding room
            // already holds three. The next test comes last because its 5 must override the 3.
            if (detail.status() == kChooseMaster && u.status() == kReady) expected = 3;
            if (detail.status() == kOpen || u.status() == kChooseMul) expected = 5;
        }
        checkCards(u.cardlist(), expected,
                   fmt::format("{} shows user {} (status {})", what, u.userid(), u.status()));
    }
}

void RoundWatch::onConnect(const gameproto::Connect& m) {
    if (m.userid() != self_) violation(fmt::format("connect snapshot of user {}", m.userid()));
    // Comes before the snapshot is read, so nothing from the previous connection's round mixes
    // with the new state.
    resetRound();
    balanceCents_ = Cents(m.balance());
    creditsCents_ = Cents(m.credits());
    const gameproto::RoomDetail& d = m.roomdetail();
    room_ = d.id();
    // Without a room the type must be -1, since 0 would make FreeRoom() true.
    roomType_ = room_ == 0 ? -1 : static_cast<int>(d.roomtype());
    roomStatus_ = d.status();
    snapshotStatus_ = 0;
    checkDetail(d, true, "connect snapshot");
    for (const gameproto::RoomUser& u : d.roomuserlist()) {
        if (u.ismaster()) banker_ = u.userid();
        if (u.userid() != self_) continue;
        snapshotStatus_ = u.status();
        ownCards_.assign(u.cardlist().begin(), u.cardlist().end());
        // Seeds the duplicate check, so that a hand opened later with one of the player's own
        // cards is still caught in a resumed round.
        cardsSeen_.insert(ownCards_.begin(), ownCards_.end());
    }
    // snapshotStatus_ was set to 0 before the loop, so 0 here means the player was not found among
    // the room's users.
    if (room_ != 0 && snapshotStatus_ == 0)
        violation(fmt::format("snapshot seats the user in room {} without it", room_));
    readyAccepted_ = snapshotStatus_ == kReady;
    if (room_ == 0 || roomStatus_ < kReady) return;
    // A round is under way: pick it up where it is.
    resumed_ = true;
    participant_ = roomStatus_ >= kChooseMaster && snapshotStatus_ >= kReady;
    // Picks the last step the room's status proves: kChooseMul means that bidding has finished,
    // though some multipliers may already be in. A phase that is too low does no harm, because
    // advance() reports only going back while resumed_ is set.
    phase_ = roomStatus_ == kReady          ? Phase::kWaitReady
             : roomStatus_ == kChooseMaster ? Phase::kStart
             : roomStatus_ == kChooseMul    ? Phase::kBidsDone
                                            : Phase::kMulsDone;
}

void RoundWatch::onFinish(const gameproto::OpenFinish& m) {
    // Without lines but past kWaitReady the round was dealt, so it falls through and the checks
    // below report what is missing.
    if (m.payoutinfolist().empty() && phase_ <= Phase::kWaitReady) {
        ++roundsAbandoned_;  // called off before anything was dealt
        return;
    }
    if (!resumed_ && phase_ != Phase::kOpens) violation("OpenFinish before every hand was opened");
    std::set<uint32_t> lineUsers;
    std::size_t bankers = 0;
    int64_t won = 0, lost = 0, winners = 0;
    const gameproto::PayoutInfo* own = nullptr;
    for (const gameproto::PayoutInfo& line : m.payoutinfolist()) {
        if (!lineUsers.insert(line.userid()).second)
            violation(fmt::format("two lines for user {}", line.userid()));
        if (line.ismaster()) {
            ++bankers;
            if (banker_ != 0 && line.userid() != banker_)
                violation(fmt::format("line marks {} as banker, {} was chosen", line.userid(), banker_));
        }
        std::optional<int64_t> cents = textCents(line.winamount());
        if (!cents) {
            violation(fmt::format("win amount \"{}\" of user {} is not text with two decimals",
                                  line.winamount(), line.userid()));
            // The user and banker mark are already counted, but an unreadable amount stays out of
            // the totals and cannot become the own line.
            continue;
        }
        (*cents > 0 ? won : lost) += *cents;
        // A win of exactly 0.00 makes no winner; it is added to `lost`, where it changes nothing.
        winners += *cents > 0;
        if (line.userid() == self_) own = &line;
        if (!resumed_ && !hands_.contains(line.userid()))
            violation(fmt::format("user {} settled without its hand opened", line.userid()));
    }
    if (bankers != 1) violation(fmt::format("{} banker lines", bankers));
    if (!resumed_) {
        // In a round seen from the start, bids_ serves as the list of players: these two loops
        // require the bidders and the settlement lines to name the same users.
        for (const auto& [user, bid] : bids_)
            if (!lineUsers.contains(user)) violation(fmt::format("no settlement line for player {}", user));
        for (uint32_t user : lineUsers)
            if (!bids_.contains(user))
                violation(fmt::format("settlement line for {}, who did not play", user));
    }
    // Each winner keeps 95% of its win rounded half away from zero to the cent; the fee is what the
    // losses leave. A lone winner won all the losses, so its line is known exactly; several winners'
    // rounding moves the fee by at most half a cent each.
    if (winners <= 1) {
        // Adding 50 before dividing rounds the half cent up: losses of 1010 cents give (95950 +
        // 50) / 100 = 960 for the winner and a fee of 50, and 960 - 1010 + 50 is 0. Without a
        // winner the lines balance only if nobody lost either.
        const int64_t fee = winners == 0 ? 0 : -lost - (-lost * 95 + 50) / 100;  // none where nobody wins
        if (won + lost + fee != 0)
            violation(fmt::format("lines win {:.2f} and lose {:.2f}: not balanced by a 5% fee of {:.2f}",
                                  won / 100.0, lost / 100.0, fee / 100.0));
    } else if (const int64_t fee = -(won + lost); fee < 0 || std::abs(100 * fee + 5 * lost) > 50 * winners) {
        // The test works in hundredths of a cent to stay in integers. Two winners of 10.10 each
        // get 9.60, so losses of 2020 leave a fee of 100; 100 * 100 - 5 * 2020 is -100, just
        // within 50 * 2.
        violation(
            fmt::format("lines win {:.2f} and lose {:.2f}: a fee of {:.2f} is not 5% of the losses "
                        "within half a cent for each of the {} winners",
                        won / 100.0, lost / 100.0, fee / 100.0, winners));
    }

    if (participant_ && own == nullptr) violation("no settlement line for the player itself");
    if (!participant_ && own != nullptr && !resumed_) violation("a settlement line for a player who watched");
    if (own == nullptr) return;
    // The fallback is not reached, because `own` is set only after its text has parsed.
    const int64_t win = textCents(own->winamount()).value_or(0);
    const bool free = roomType_ == 0;
    const double shown = free ? own->credits() : own->balance();
    const double other = free ? own->balance() : own->credits();
    // A reference, so the assignment at the end updates whichever amount this type of room plays
    // for.
    std::optional<int64_t>& known = free ? creditsCents_ : balanceCents_;
    if (other != 0) violation(fmt::format("own line carries {} as well", free ? "Balance" : "Credits"));
    if (known && *known + win != Cents(shown))
        violation(fmt::format("own {} {:.2f} after winning {}, {:.2f} expected", free ? "credits" : "balance",
                              shown, own->winamount(), (*known + win) / 100.0));
    // Takes the server's figure even after a mismatch, so one wrong amount is reported once and
    // not again in every later round.
    known = Cents(shown);
}

// A push that does not parse is reported and leaves the round untouched. Most events ask for a
// move or announce a change of seat; kNone means there is nothing to do.
Event RoundWatch::OnPush(uint8_t kind, const std::string& data) {
    auto parse = [&](google::protobuf::Message& m) {
        if (m.ParseFromString(data)) return true;
        violation(fmt::format("push of kind {} does not parse as {}", kind, m.GetTypeName()));
        return false;
    };
    switch (kind) {
        case gameproto::NotifyTypeConnect: {
            gameproto::Connect m;
            if (!parse(m)) return Event::kNone;
            onConnect(m);
            return Event::kConnected;
        }
        case gameproto::NotifyTypeJoinRoom: {
            gameproto::JoinRoom m;
            if (!parse(m)) return Event::kNone;
            checkDetail(m.roomdetail(), false, "JoinRoom");
            if (m.userid() != self_) {
                // The result is not needed: someone else's arrival changes no state here, and the
                // call is made for its report.
                checkRoom(m.roomid(), "JoinRoom");
                return Event::kNone;
            }
            if (room_ != 0 && room_ != m.roomid())
                violation(fmt::format("seated in room {} while seated in room {}", m.roomid(), room_));
            // Follows the check above, whose report still needs the old issue_ as its prefix.
            resetRound();
            leftRoom_ = 0;
            room_ = m.roomid();
            roomType_ = static_cast<int>(m.roomdetail().roomtype());
            roomStatus_ = m.gamestatus();
            if (roomStatus_ >= kReady) {  // a round is under way: watch it from here
                // participant_ stays false, so a late joiner counts as a watcher until a Start
                // deals it cards.
                resumed_ = true;
                phase_ = roomStatus_ == kReady          ? Phase::kWaitReady
                         : roomStatus_ == kChooseMaster ? Phase::kStart
                         : roomStatus_ == kChooseMul    ? Phase::kBidsDone
                                                        : Phase::kMulsDone;
            }
            return Event::kSeated;
        }
        case gameproto::NotifyTypeLeaveRoom: {
            gameproto::LeaveRoom m;
            if (!parse(m)) return Event::kNone;
            if (!checkRoom(m.roomid(), "LeaveRoom") || m.userid() != self_) return Event::kNone;
            // Has to look at participant_ and phase_ before resetRound() clears them.
            if (participant_ && phase_ != Phase::kIdle)
                violation("taken out of the room in the middle of its round");
            resetRound();
            room_ = 0;
            roomStatus_ = 0;
            return Event::kUnseated;
        }
        case gameproto::NotifyTypeDisconnect:
            // Only passes the news on; the state is cleared when the caller reports the lost
            // connection through OnDisconnected().
            return Event::kDisconnect;
        case gameproto::NotifyTypeReady: {
            gameproto::Ready m;
            if (!parse(m) || !checkRoom(m.roomid(), "Ready")) return Event::kNone;
            if (phase_ >= Phase::kStart)
                violation(fmt::format("user {} readied in the middle of a round", m.userid()));
            if (m.userid() == self_) readyAccepted_ = true;
            return Event::kNone;
        }
        case gameproto::NotifyTypeUnReady: {
            gameproto::UnReady m;
            if (parse(m) && checkRoom(m.roomid(), "UnReady") && m.userid() == self_) readyAccepted_ = false;
            return Event::kNone;
        }
        case gameproto::NotifyTypeWaitReady: {
            gameproto::WaitReady m;
            if (!parse(m) || !checkRoom(m.roomid(), "WaitReady")) return Event::kNone;
            if (phase_ != Phase::kIdle) violation("WaitReady while a round is under way");
            // The player may have readied before the countdown began, and resetRound() would
            // forget it; Start would then report cards dealt without being ready.
            const bool ready = readyAccepted_;
            resetRound();
            readyAccepted_ = ready;
            phase_ = Phase::kWaitReady;
            roomStatus_ = kReady;
            issue_ = m.issue();
            if (issue_.empty()) violation("WaitReady without an issue");
            return Event::kNone;
        }
        case gameproto::NotifyTypeStart: {
            gameproto::Start m;
            if (!parse(m) || !checkRoom(m.roomid(), "Start")) return Event::kNone;
            advance(Phase::kIdle, Phase::kWaitReady, Phase::kStart, "Start");
            // issue_ is empty when no WaitReady was seen, as after joining during the countdown,
            // and then any issue is accepted.
            if (!issue_.empty() && m.issue() != issue_)
                violation(fmt::format("Start carries issue {}", m.issue()));
            issue_ = m.issue();
            roomStatus_ = kChooseMaster;
            // No cards means the player watches this round, so no bids may be offered and
            // participant_ stays false.
            if (m.cardlist().empty()) {
                if (!m.choosemastermullist().empty()) violation("Start without cards offers bids");
                if (readyAccepted_) violation("ready when the round started, but dealt no cards");
                return Event::kNone;
            }
            if (!readyAccepted_ && !resumed_) violation("dealt cards without being ready");
            if (!sameList(m.choosemastermullist(), {0, 1, 2, 3}))
                violation(fmt::format("bids offered {}", list(m.choosemastermullist())));
            checkCards(m.cardlist(), 3, "Start");
            participant_ = true;
            noteHand(self_, m.cardlist(), "Start");
            return Event::kRoundStarted;
        }
        case gameproto::NotifyTypeChooseMaster: {
            gameproto::ChooseMaster m;
            if (!parse(m) || !checkRoom(m.roomid(), "ChooseMaster")) return Event::kNone;
            advance(Phase::kStart, Phase::kBids, Phase::kBids, "ChooseMaster");
            if (m.mul() > 3) violation(fmt::format("user {} bid {}", m.userid(), m.mul()));
            // emplace keeps the first bid, so a repeated one is reported but does not change the
            // top bid computed later.
            if (!bids_.emplace(m.userid(), m.mul()).second)
                violation(fmt::format("user {} bid twice", m.userid()));
            if (m.userid() == self_ && !participant_ && !resumed_)
                violation("a bid for the player, who watches");
            return Event::kNone;
        }
        case gameproto::NotifyTypeChooseMasterFinish: {
            gameproto::ChooseMasterFinish m;
            if (!parse(m) || !checkRoom(m.roomid(), "ChooseMasterFinish")) return Event::kNone;
            advance(Phase::kBids, Phase::kBids, Phase::kBidsDone, "ChooseMasterFinish");
            roomStatus_ = kChooseMul;
            banker_ = m.masteruserid();
            // A resumed round may lack some bids, so the top bid cannot be known.
            if (!resumed_) {
                uint32_t top = 0;
                for (const auto& [user, bid] : bids_) top = std::max(top, bid);
                auto it = bids_.find(banker_);
                if (it == bids_.end()) {
                    violation(fmt::format("banker {} is not playing", banker_));
                } else if (it->second != top) {
                    violation(
                        fmt::format("banker {} bid {} while the top bid was {}", banker_, it->second, top));
                }
            }
            if (!sameList(m.mullist(), {1, 4, 8, 11, 15}))
                violation(fmt::format("multipliers offered {}", list(m.mullist())));
            // The banker does not choose a multiplier, so it gets no event here, and neither does
            // a watcher.
            return participant_ && banker_ != self_ ? Event::kChooseMul : Event::kNone;
        }
        case gameproto::NotifyTypeChooseMul: {
            gameproto::ChooseMul m;
            if (!parse(m) || !checkRoom(m.roomid(), "ChooseMul")) return Event::kNone;
            advance(Phase::kBidsDone, Phase::kMuls, Phase::kMuls, "ChooseMul");
            // Includes 0, which is accepted as a choice although it is not among the multipliers
            // offered.
            static constexpr uint32_t kMuls[] = {0, 1, 4, 8, 11, 15};
            if (std::find(std::begin(kMuls), std::end(kMuls), m.mul()) == std::end(kMuls))
                violation(fmt::format("user {} chose multiplier {}", m.userid(), m.mul()));
            if (m.userid() == banker_ && m.mul() != 1)
                violation(fmt::format("banker multiplier {}", m.mul()));
            if (m.userid() == self_) {
                checkCards(m.cardlist(), 5, "own ChooseMul");
                // The own push brings the full hand, so this ties the first three cards to those
                // from Start.
                noteHand(self_, m.cardlist(), "own ChooseMul");
            } else if (!m.cardlist().empty()) {
                violation(fmt::format("saw the cards of user {} before it opened", m.userid()));
            }
            return Event::kNone;
        }
        case gameproto::NotifyTypeChooseMulFinish: {
            gameproto::ChooseMulFinish m;
            if (!parse(m) || !checkRoom(m.roomid(), "ChooseMulFinish")) return Event::kNone;
            // kBidsDone is early enough, so the phase may end without a single ChooseMul push.
            advance(Phase::kBidsDone, Phase::kMuls, Phase::kMulsDone, "ChooseMulFinish");
            roomStatus_ = kOpen;
            return participant_ ? Event::kOpen : Event::kNone;
        }
        case gameproto::NotifyTypeOpen: {
            gameproto::Open m;
            if (!parse(m) || !checkRoom(m.roomid(), "Open")) return Event::kNone;
            advance(Phase::kMulsDone, Phase::kOpens, Phase::kOpens, "Open");
            checkCards(m.cardlist(), 5, fmt::format("Open of user {}", m.userid()));
            // Must come before noteHand(), which records the hand and would make each first Open
            // look like a second one.
            if (hands_.contains(m.userid()) && m.userid() != self_)
                violation(fmt::format("user {} opened twice", m.userid()));
            noteHand(m.userid(), m.cardlist(), fmt::format("Open of user {}", m.userid()));
            return Event::kNone;
        }
        case gameproto::NotifyTypeOpenFinish: {
            gameproto::OpenFinish m;
            if (!parse(m) || !checkRoom(m.roomid(), "OpenFinish")) return Event::kNone;
            const bool settled = !m.payoutinfolist().empty();
            onFinish(m);
            roundsSettled_ += settled;
            // Saved ahead of resetRound(), which clears both issue_ and participant_.
            lastIssue_ = issue_;
            lastParticipant_ = participant_ && settled;
            resetRound();
            roomStatus_ = kWait;
            // The server empties a free room after every round, and takes a player whose
            // balance fell below the minimum out of a paid one, without telling the leavers.
            const std::optional<int64_t>& left = FreeRoom() ? creditsCents_ : balanceCents_;
            // The limit is in cents and onFinish() has already updated the amount: 9.99 left in a
            // paid room gives up the seat, 10.00 keeps it. The event is kRoundOver either way, so
            // RoomID() tells the caller whether it is still seated.
            if (settled && (FreeRoom() || (lastParticipant_ && left && *left < 1000))) OnLeftRoom();
            return Event::kRoundOver;
        }
        case gameproto::NotifyTypeMsgResp:
            // Parses straight into the field, so LastReply() holds just the latest reply and must
            // be read before the next one arrives.
            if (!parse(reply_)) return Event::kNone;
            return Event::kReply;
        default:
            // An unknown kind is ignored without a violation.
            return Event::kNone;
    }
}

}  // namespace qznn::bots
