import com.ardenwick.tolbry.ServiceCommand;
import com.ardenwick.tolbry.ServiceExecutors;
import com.fasterxml.jackson.databind.ObjectMapper;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.Executor;
import java.util.concurrent.ForkJoinPool;
import java.util.concurrent.atomic.AtomicLong;

/**
 * Jackson on the JDK's shared pool through ServiceExecutors: each command
 * writes an order as JSON and reads it back on a pool thread.
 */
public class JacksonOnPool {
  private ObjectMapper mapper;
  private Executor pool;
  private final AtomicLong next = new AtomicLong();

  /** What the commands write and read. */
  public static final class Order {
    public long number;
    public String item;
    public List<Integer> counts;

    @Override
    public boolean equals(Object other) {
      if (!(other instanceof Order)) {
        return false;
      }
      Order order = (Order) other;
      return number == order.number && item.equals(order.item) && counts.equals(order.counts);
    }

    @Override
    public int hashCode() {
      return Long.hashCode(number);
    }
  }

  public boolean Init() {
    mapper = new ObjectMapper();
    pool = ServiceExecutors.wrap(ForkJoinPool.commonPool());
    return true;
  }

  public boolean Command() {
    Order order = new Order();
    order.number = next.incrementAndGet();
    order.item = "widget-" + order.number;
    order.counts = Arrays.asList(1, 2, (int) order.number);
    Order back = CompletableFuture.supplyAsync(() -> {
      try {
        return mapper.readValue(mapper.writeValueAsString(order), Order.class);
      } catch (IOException e) {
        throw new UncheckedIOException(e);
      }
    }, pool).join();
    if (!order.equals(back)) {
      ServiceCommand.current().setError("order " + order.number + " came back changed", 1, "");
      return false;
    }
    return true;
  }

  public boolean Exit() {
    mapper = null;
    return true;
  }
}
