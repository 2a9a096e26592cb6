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
    (dict(update="statistics", batch_size=8, accumulator=np.zeros(4)), "earlier run"),
    (dict(update="statistics", batch_size=8, first_epoch=1), "earlier run"),
    (dict(update="statistics", batch_size=8, resample_unused=True), "unused atoms"),
])
def test_the_statistics_update_is_refused_where_it_cannot_apply(samples, keywords, message):
    with pytest.raises(ValueError, match=message):
        kova.train(samples, 4, **keywords)


def test_the_learner_learns_from_statistics_in_fit_alone(samples):
    learner = kova.DictionaryLearner(12, batch_size=40, update="statistics", random_state=5,
                                     max_iter=3).fit(samples)
    D, _ = kova.train(samples, 12, seed=5, epochs=3, batch_size=40, update="statistics",
                      centre=False, scale=False, init="nonzero")
    assert np.array_equal(learner.components_, D)
    with pytest.raises(ValueError, match="partial_fit cannot carry update='statistics'"):
        learner.partial_fit(samples)
