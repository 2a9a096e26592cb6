"""Training in batches from Python: kova.train and DictionaryLearner."""
import numpy as np
import pytest

import kova


def test_batch_one_is_the_online_run_and_threads_change_no_bit(samples):
    online = kova.train(samples, 12, seed=3)
    assert all(np.array_equal(a, b)
               for a, b in zip(online, kova.train(samples, 12, seed=3, batch_size=1, n_jobs=4)))
    batch = kova.train(samples, 12, seed=3, batch_size=32, n_jobs=1)
    assert not np.array_equal(batch[0], online[0])
    for n_jobs in (2, 7, None):
        again = kova.train(samples, 12, seed=3, batch_size=32, n_jobs=n_jobs)
        assert np.array_equal(again[0], batch[0]) and np.array_equal(again[1], batch[1])
    sparse = kova.train(samples, 12, seed=3, batch_size=32, sparse=True)
    assert np.array_equal(sparse[1].toarray(), batch[1])


def test_first_epoch_picks_the_visiting_orders_of_a_batch_run_only(samples):
    # A run that goes on from an earlier one codes with the orders of its
    # epoch, not of the first again; the online run has one order sequence.
    def later(batch_size, first_epoch):
        return kova.train(samples, 12, seed=3, epochs=1, batch_size=batch_size,
                          first_epoch=first_epoch)[0]

    assert np.array_equal(later(1, 0), later(1, 4))
    assert not np.array_equal(later(50, 0), later(50, 1))


def test_the_learner_trains_in_batches_on_its_jobs(samples):
    learner = kova.DictionaryLearner(12, batch_size=40, n_jobs=3, random_state=5, max_iter=3)
    learner.fit(samples)
    D, _ = kova.train(samples, 12, seed=5, epochs=3, batch_size=40, centre=False, scale=False)
    assert np.array_equal(learner.components_, D)
    fresh = kova.DictionaryLearner(12, batch_size=40, random_state=5, max_iter=1)
    once = kova.DictionaryLearner(12, batch_size=40, random_state=5).partial_fit(samples)
    assert np.array_equal(once.components_, fresh.fit(samples).components_)


@pytest.mark.parametrize("keywords, message", [
    (dict(batch_size=0), "batch_size"),
    (dict(batch_size=2, n_jobs=0), "n_jobs"),
])
def test_bad_batch_settings_raise_value_error(samples, keywords, message):
    with pytest.raises(ValueError, match=message):
        kova.train(samples, 4, **keywords)


def test_the_statistics_update_changes_no_bit_with_the_threads(samples):
    steps = kova.train(samples, 12, seed=3, batch_size=32)
    first = kova.train(samples, 12, seed=3, batch_size=32, update="statistics", n_jobs=1)
    assert not np.array_equal(first[0], steps[0])
    assert np.allclose(np.linalg.norm(first[0], axis=1), 1.0)
    for n_jobs in (2, 7):
        again = kova.train(samples, 12, seed=3, batch_size=32, update="statistics", n_jobs=n_jobs)
        assert np.array_equal(again[0], first[0]) and np.array_equal(again[1], first[1])


@pytest.mark.parametrize("keywords, message", [
    (dict(update="stats"), "update must be 'steps' or 'statistics'"),
    (dict(update="statistics"), "needs batch_size above 1"),
    (dict(update="statistics", batch_size=8, accumulator=np.zeros(4)), "takes no accumulator"),
    (dict(batch_size=8, statistics={}), "statistics are those of update='statistics'"),
    (dict(update="statistics", batch_size=8, resample_unused=True), "unused atoms"),
    (dict(update="statistics", batch_size=8, statistics={"A": np.zeros((4, 4))}),
     "statistics must be empty or hold 'A', 'B' and 'batches'"),
    (dict(update="statistics", batch_size=8,
          statistics=dict(A=np.zeros((4, 5)), B=np.zeros((4, 16)), batches=1)),
     r"statistics\['A'\] must be a float64 array of shape \(4, 4\), got dtype float64 and shape "
     r"\(4, 5\)"),
    (dict(update="statistics", batch_size=8,
          statistics=dict(A=np.zeros((4, 4)), B=np.full((4, 16), np.nan), batches=1)),
     r"statistics\['B'\] holds a value that is not finite"),
    (dict(update="statistics", batch_size=8,
          statistics=dict(A=np.zeros((4, 4)), B=np.zeros((4, 16)), batches=0)),
     r"statistics\['batches'\] must be an integer between 1"),
])
def test_the_statistics_update_is_refused_where_it_cannot_apply(samples, keywords, message):
    with pytest.raises(ValueError, match=message):
        kova.train(samples, 4, **keywords)


def test_the_statistics_are_those_of_the_codes(samples):
    # One batch an epoch: the statistics of the first are weighted down to
    # nothing by (1 - 1/1)**50, then given every sample's code.
    statistics: dict = {}
    _, Z = kova.train(samples, 12, seed=3, epochs=1, batch_size=len(samples), update="statistics",
                      statistics=statistics)
    assert statistics["batches"] == 1
    np.testing.assert_allclose(statistics["A"], Z.T @ Z, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(statistics["B"], Z.T @ kova.normalize(samples), rtol=1e-12,
                               atol=1e-14)
    assert np.array_equal(statistics["A"], statistics["A"].T)


def test_carried_statistics_go_on_from_the_earlier_run(samples):
    settings = dict(seed=3, batch_size=40, update="statistics")
    statistics: dict = {}
    D1, _ = kova.train(samples, 12, epochs=2, statistics=statistics, **settings)
    batches = -(-len(samples) // 40)
    assert statistics["batches"] == 2 * batches
    A1 = statistics["A"]
    carried, _ = kova.train(samples, 12, epochs=1, init=D1, first_epoch=2, statistics=statistics,
                            **settings)
    assert statistics["batches"] == 3 * batches and statistics["A"] is not A1
    fresh, _ = kova.train(samples, 12, epochs=1, init=D1, first_epoch=2, **settings)
    # The statistics of earlier epochs hold the atoms back: they move less.
    assert np.linalg.norm(carried - D1) < np.linalg.norm(fresh - D1)


def test_the_learner_carries_the_statistics_from_call_to_call(samples):
    settings = dict(batch_size=40, update="statistics", random_state=5)
    learner = kova.DictionaryLearner(12, max_iter=3, **settings).fit(samples)
    same = dict(seed=5, batch_size=40, update="statistics", centre=False, scale=False)
    D, _ = kova.train(samples, 12, epochs=3, init="nonzero", **same)
    assert np.array_equal(learner.components_, D)
    # partial_fit: fit of one epoch first, then each call from the atoms and
    # statistics reached, with the visiting orders of the next epoch.
    first, second = samples[:150], samples[150:]
    parts = kova.DictionaryLearner(12, **settings).partial_fit(first)
    statistics: dict = {}
    D1, _ = kova.train(first, 12, epochs=1, init="nonzero", statistics=statistics, **same)
    assert np.array_equal(parts.components_, D1)
    parts.partial_fit(second)
    D2, _ = kova.train(second, 12, epochs=1, init=D1, first_epoch=1, statistics=statistics, **same)
    assert np.array_equal(parts.components_, D2)
    assert (parts.n_iter_, parts.n_steps_) == (2, len(samples))

    # A call that fails leaves the learner's statistics as they were.
    def interrupt(epoch, value):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        parts.set_params(callback=interrupt).partial_fit(second)
    parts.set_params(callback=None).partial_fit(second)
    D3, _ = kova.train(second, 12, epochs=1, init=D2, first_epoch=2, statistics=statistics, **same)
    assert np.array_equal(parts.components_, D3)
