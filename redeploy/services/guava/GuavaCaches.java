import com.ardenwick.tolbry.ServiceCommand;
import com.google.common.base.Joiner;
import com.google.common.base.Splitter;
import com.google.common.cache.CacheBuilder;
import com.google.common.cache.CacheLoader;
import com.google.common.cache.LoadingCache;
import com.google.common.collect.ImmutableList;
import com.google.common.eventbus.EventBus;
import com.google.common.eventbus.Subscribe;
import com.google.common.hash.Hashing;
import java.nio.charset.StandardCharsets;
import java.util.List;
import java.util.concurrent.atomic.AtomicLong;

/**
 * Guava's loading cache, event bus, hashing, splitter and immutable lists:
 * each command hashes a key through the cache, checks it against a fresh
 * hash, and posts an event that the service counts.
 */
public class GuavaCaches {
  private LoadingCache<String, String> hashes;
  private EventBus bus;
  private final AtomicLong posted = new AtomicLong();
  private final AtomicLong received = new AtomicLong();

  private static String sha256(String text) {
    return Hashing.sha256().hashString(text, StandardCharsets.UTF_8).toString();
  }

  @Subscribe
  public void onWords(List<String> words) {
    received.addAndGet(words.size());
  }

  public boolean Init() {
    hashes = CacheBuilder.newBuilder().maximumSize(16).recordStats().build(CacheLoader.from(GuavaCaches::sha256));
    bus = new EventBus("redeploy-guava");
    bus.register(this);
    return true;
  }

  public boolean Command() {
    long number = posted.incrementAndGet();
    String key = "key-" + number % 20;
    if (!hashes.getUnchecked(key).equals(sha256(key))) {
      ServiceCommand.current().setError("the cached hash of " + key + " is wrong", 1, "");
      return false;
    }
    List<String> words = ImmutableList.copyOf(Splitter.on(',').trimResults().split("a, b ,c"));
    if (!Joiner.on('+').join(words).equals("a+b+c")) {
      ServiceCommand.current().setError("split and joined: " + words, 2, "");
      return false;
    }
    bus.post(words);
    return true;
  }

  public boolean Exit() {
    bus.unregister(this);
    hashes.invalidateAll();
    hashes.cleanUp();
    return true;
  }
}
